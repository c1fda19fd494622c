#!/usr/bin/env bash
# JACK mode through PipeWire's JACK server (pipewire-jack), beside a JACK client on the same file
# in the same run: the CPU time (user + system) that playing a 10 s track costs kestu-play in its
# JACK mode and aplay on ALSA's jack plug-in, run alternately; then the pause/resume offset of JACK
# mode (bench_jack_pause) through PipeWire and through jackd on the dummy driver.
#
#   bench/jack_side_by_side.sh [BUILD_DIR] [RUNS]
#
# KESTU_PLAY and KESTU_JACK_PAUSE name the two programs when they are not in BUILD_DIR.
# PipeWire runs privately here (its own runtime folder and session bus, a null sink); nothing of
# the machine's sound set-up is used or changed.
set -euo pipefail

build=$(realpath "${1:-build/release}")
runs=${2:-5}
play=${KESTU_PLAY:-$build/bin/kestu-play}
pause_bench=${KESTU_JACK_PAUSE:-$build/bench/bench_jack_pause}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}  # pipewire-jack's own leaks, in a sanitizer build
for program in "$play" "$pause_bench"; do
  [[ -x "$program" ]] || { echo "missing $program (build kestu-play and bench_jack_pause)" >&2; exit 1; }
done
for tool in pipewire wireplumber pw-cli pw-jack aplay sox jackd; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestu-bench-jack-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [[ -f "$work/bus.pid" ]] && kill "$(cat "$work/bus.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
dbus-daemon --session --fork --address="unix:path=$XDG_RUNTIME_DIR/bus" --print-pid >"$work/bus.pid"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
unset PIPEWIRE_REMOTE PULSE_SERVER JACK_DEFAULT_SERVER
pipewire >"$work/pipewire.log" 2>&1 & pids+=($!)
sleep 0.3
wireplumber >"$work/wireplumber.log" 2>&1 & pids+=($!)
for _ in $(seq 1 100); do pw-cli info 0 >/dev/null 2>&1 && break; sleep 0.05; done
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=kestu-bench
  media.class=Audio/Sink object.linger=true audio.position=[FL FR] audio.rate=48000 }' >/dev/null
for _ in $(seq 1 100); do pw-jack jack_lsp 2>/dev/null | grep -q kestu-bench:playback_FL && break; sleep 0.05; done

# The JACK client beside us: aplay on ALSA's jack plug-in, its ports on the sink's.
cat >"$work/asound.conf" <<CONF
pcm.jackraw { type jack; playback_ports { 0 "kestu-bench:playback_FL" 1 "kestu-bench:playback_FR" } }
pcm.jackplug { type plug; slave.pcm "jackraw" }
CONF

track="$work/track.wav"
sox -n -r 48000 -c 2 -b 16 "$track" synth 10 pinknoise vol 0.3

cpu_of() {  # command...: user + system seconds of the command
  /usr/bin/time -f '%U %S' -o "$work/time" "$@" >/dev/null 2>"$work/stderr" || {
    echo "failed: $*" >&2; cat "$work/stderr" >&2; exit 1; }
  awk '{ printf "%.2f", $1 + $2 }' "$work/time"
}

ours=(); theirs=()
for i in $(seq 1 "$runs"); do
  ours+=("$(cpu_of taskset -c 0-5 pw-jack "$play" "$track" --mode asio)")
  theirs+=("$(ALSA_CONFIG_PATH="$work/asound.conf" cpu_of taskset -c 0-5 pw-jack aplay -q -D jackplug "$track")")
  echo "run $i: kestu-play ${ours[-1]} s, aplay (JACK) ${theirs[-1]} s"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "CPU per 10 s track through pipewire-jack, median of $runs: kestu-play (JACK mode) $(median "${ours[@]}") s," \
  "aplay on the jack plug-in $(median "${theirs[@]}") s"

echo "-- pause/resume through pipewire-jack"
taskset -c 0-5 pw-jack "$pause_bench" 3 || true

echo "-- pause/resume through jackd (dummy driver)"
export JACK_DEFAULT_SERVER="kestu-bench-$$" JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 48000 -p 1024 >"$work/jackd.log" 2>&1 & pids+=($!)
for _ in $(seq 1 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
taskset -c 0-5 "$pause_bench" 3 || true
