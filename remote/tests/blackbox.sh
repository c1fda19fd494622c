#!/usr/bin/env bash
# The remote server seen from outside: a started kestu (the headless run, on virtual audio
# devices) driven with curl alone. A PIN is set through the configuration command, then the
# client signs in with it, lists the albums, plays a track, reads the status until the position
# moves (the virtual device moves it only by taking samples), and stops.
#
#   blackbox.sh PLAYER INVOKE
#     PLAYER  kestu-gui-player of the build: kestu's own entry on virtual audio devices
#     INVOKE  kestu-invoke of the build, which sets the library and the PIN up beforehand
set -eu

player=$1
invoke=$2
work=$(mktemp -d /tmp/kestu-remote-blackbox-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "blackbox: $*" >&2
  if [ -f "$work/kestu.log" ]; then
    echo "--- kestu's log (last lines)" >&2
    tail -n 40 "$work/kestu.log" >&2
  fi
  exit 1
}

# Runs "$@" every 50 ms until it succeeds, for at most LIMIT seconds.
within() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# The value at a path of keys (and list indexes) in a JSON file; empty for null.
json_at() {
  python3 - "$@" <<'EOF'
import json, sys
value = json.load(open(sys.argv[1]))
for key in sys.argv[2:]:
    value = value[int(key)] if isinstance(value, list) else value[key]
print("" if value is None else value)
EOF
}

# ---- The library, the PIN and the program ----

data=$work/data
album="$work/music/Blackbox Album"
mkdir -p "$data" "$album"
track="$album/01 Tone.flac"
# Long enough never to end during the test.
sox -n -r 44100 -c 2 -b 16 "$track" synth 60 sine 440
metaflac --set-tag=TITLE=Tone --set-tag="ARTIST=Blackbox Band" --set-tag="ALBUM=Blackbox Album" \
  --set-tag=TRACKNUMBER=1 "$track"

export KESTU_DATA_DIR=$data
export XDG_CONFIG_HOME=$work/config  # the certificate's folder
export KESTU_REMOTE_BIND_ADDRESS=127.0.0.1
# No system bus: the mDNS advertisement cannot reach a daemon, so nothing leaves the machine.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/no-bus
export KESTU_LOG=info
export NO_COLOR=1

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
pin=2468

"$invoke" --data-dir "$data" \
  library_scan_folder "{\"path\": \"$work/music\"}" \
  remote_set_config "{\"config\": {\"enabled\": true, \"port\": $port, \"pin\": \"$pin\"}}" \
  >"$work/invoke.out" 2>"$work/invoke.err" || {
  cat "$work/invoke.out" "$work/invoke.err" >&2
  fail "setting the library and the PIN up failed"
}

"$player" --headless >"$work/kestu.log" 2>&1 &
pid=$!

started() {
  kill -0 "$pid" 2>/dev/null || fail "kestu ended before its remote server started"
  grep -q "Remote server started successfully on port $port" "$work/kestu.log"
}
within 60 started || fail "the remote server did not start on port $port"

# ---- The client ----

base=https://127.0.0.1:$port
body=$work/body
# The HTTP status of one request; its body lands in $body.
request() {
  curl -ksS --max-time 10 -o "$body" -w '%{http_code}' "$@"
}
expect() {
  local want=$1 what=$2
  shift 2
  local got
  got=$(request "$@") || fail "$what: curl failed"
  [ "$got" = "$want" ] || fail "$what: HTTP $got, expected $want: $(cat "$body")"
}

# Counted as started after its first second, which is not a promise that it listens yet.
reachable() {
  [ "$(curl -ks --max-time 10 -o /dev/null -w '%{http_code}' "$base/api/system/info")" = 200 ]
}
within 30 reachable || fail "nothing answers on port $port"

# A PIN is set: even a loopback client needs a token now.
expect 401 "albums without a token" "$base/api/library/albums"
expect 401 "sign-in with a wrong PIN" -H 'Content-Type: application/json' \
  -d '{"pin": "0000"}' "$base/api/auth"
grep -q '"Invalid PIN"' "$body" || fail "wrong PIN answer: $(cat "$body")"
expect 200 "sign-in" -H 'Content-Type: application/json' -d "{\"pin\": \"$pin\"}" "$base/api/auth"
token=$(json_at "$body" data token)
[ -n "$token" ] || fail "no token in $(cat "$body")"
auth="Authorization: Bearer $token"

expect 200 "albums" -H "$auth" "$base/api/library/albums"
album_id=$(python3 - "$body" <<'EOF'
import json, sys
albums = json.load(open(sys.argv[1]))["data"]
print(next(a["id"] for a in albums if a["title"] == "Blackbox Album"))
EOF
) || fail "the album is not listed: $(cat "$body")"
expect 200 "the album's tracks" -H "$auth" "$base/api/library/albums/$album_id/tracks"
[ "$(json_at "$body" data 0 title)" = Tone ] || fail "album tracks: $(cat "$body")"
path=$(json_at "$body" data 0 path)
[ "$path" = "$track" ] || fail "track path $path"

expect 200 "play" -H "$auth" -H 'Content-Type: application/json' \
  -d "$(python3 -c 'import json, sys; print(json.dumps({"path": sys.argv[1]}))' "$path")" \
  "$base/api/queue/play"

# The status: playing that file, on an output that has started, at a position that moves,
# although no desktop front end asks the engine for its status here (the player route sends the
# engine no command).
position_at() {
  expect 200 "status" -H "$auth" "$base/api/player"
  [ "$(json_at "$body" data state)" = Playing ] || return 1
  [ "$(json_at "$body" data track_path)" = "$track" ] || return 1
  [ -n "$(json_at "$body" data output_sample_rate)" ] || return 1
  position=$(json_at "$body" data position_ms)
  [ "$position" -gt "$1" ]
}
within 30 position_at 0 || fail "not playing: $(cat "$body")"
first=$position
within 30 position_at "$((first + 200))" || fail "the position stays at $first: $(cat "$body")"

expect 200 "stop" -H "$auth" -X POST "$base/api/player/stop"
stopped() {
  expect 200 "status" -H "$auth" "$base/api/player"
  [ "$(json_at "$body" data state)" = Stopped ]
}
within 10 stopped || fail "not stopped: $(cat "$body")"

# A WebSocket client (Python's standard library has none: the frames are read by hand). It
# writes "connected" once welcomed, then every text it receives and the close code.
python3 - "$port" "$token" >"$work/ws.out" 2>"$work/ws.err" <<'EOF' &
import base64, os, socket, ssl, struct, sys
port, token = int(sys.argv[1]), sys.argv[2]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
sock = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=20))
key = base64.b64encode(os.urandom(16)).decode()
sock.sendall((f"GET /ws?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
              f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n").encode())
data = b""
while b"\r\n\r\n" not in data:
    chunk = sock.recv(4096)
    if not chunk:
        sys.exit("no upgrade")
    data += chunk
head, data = data.split(b"\r\n\r\n", 1)
if b" 101 " not in head.split(b"\r\n")[0]:
    sys.exit(head.decode(errors="replace"))
def take(n):
    global data
    while len(data) < n:
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError
        data += chunk
    out, data = data[:n], data[n:]
    return out
try:
    while True:
        first, second = take(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", take(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", take(8))[0]
        payload = take(length)
        opcode = first & 0x0F
        if opcode == 1:
            text = payload.decode()
            print("connected" if '"Welcome"' in text else text, flush=True)
        elif opcode == 8:
            code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else ""
            print("close", code, flush=True)
            break
except (EOFError, OSError):
    print("ended", flush=True)
EOF
ws_pid=$!
ws_connected() { grep -q '^connected$' "$work/ws.out"; }
within 20 ws_connected || fail "the WebSocket client was not welcomed: $(cat "$work/ws.out" "$work/ws.err")"

# A clean end on SIGTERM: the WebSocket client is told that the server is going away first.
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || fail "kestu exited with $status"
wait "$ws_pid" || true
grep -q '{"data":{"type":"ServerShutdown"},"type":"Event"}' "$work/ws.out" ||
  fail "no ServerShutdown before the end: $(cat "$work/ws.out" "$work/ws.err")"
grep -q '^close 1001$' "$work/ws.out" ||
  fail "not closed as going away: $(cat "$work/ws.out" "$work/ws.err")"
echo "remote black-box: 1 passed, 0 failed"
