#!/usr/bin/env bash
# The remote server beside nginx on what a phone's browser asks for, over HTTPS on loopback with
# the same certificate and the same TLS versions: GET /api/system/info over HTTP/1.1 with 1, 16
# and 128 keep-alive connections (wrk), the web client's script (its largest file) over HTTP/1.1
# with 128 connections (wrk), and /api/system/info and the web client's page over HTTP/2 with 128
# connections of 10 streams each (h2load). nginx serves byte-identical copies with as many
# workers as the machine has cores. Each case runs BENCH_ROUNDS times, the two servers taking
# turns; the table shows the median of each and the spread (lowest to highest).
#
#   KESTU_BIN         the kestu executable (default build/release/app/kestu)
#   KESTU_INVOKE_BIN  kestu-invoke, which makes the library first (default build/release/bin/kestu-invoke)
#   BENCH_SECONDS     seconds of load per run (default 5)
#   BENCH_ROUNDS      runs per server and case (default 5)
#   BENCH_CPUS        a taskset CPU list for the load tools (default: none)
#   BENCH_SERVER_CPUS a taskset CPU list for both servers; nginx then runs a worker per CPU
#                     of it (default: none, a worker per core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kestu=${KESTU_BIN:-$root/build/release/app/kestu}
invoke=${KESTU_INVOKE_BIN:-$root/build/release/bin/kestu-invoke}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}
pin_tools=()
[[ -n "${BENCH_CPUS:-}" ]] && pin_tools=(taskset -c "$BENCH_CPUS")
pin_servers=()
workers=$(nproc)
if [[ -n "${BENCH_SERVER_CPUS:-}" ]]; then
  pin_servers=(taskset -c "$BENCH_SERVER_CPUS")
  workers=$("${pin_servers[@]}" nproc)
fi
for tool in wrk h2load nginx curl sqlite3 python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$kestu" && -x "$invoke" ]] || { echo "missing: $kestu or $invoke (build the release preset)" >&2; exit 1; }

work=$(mktemp -d /tmp/kestu-bench-transport-XXXXXX)
kestu_pid=""
source "$root/bench/remote_side_by_side.sh"
trap cleanup EXIT

prepare_kestu
"${pin_servers[@]}" "$kestu" --headless >"$work/kestu.log" 2>&1 &
kestu_pid=$!
kestu_url="https://127.0.0.1:$kport"
wait_for "$kestu_url/api/system/info"

# Byte-identical copies for nginx, under the same paths.
mkdir -p "$work/www/api/system" "$work/www/assets" "$work/nginx-tmp"
curl -sk "$kestu_url/api/system/info" >"$work/www/api/system/info"
curl -sk "$kestu_url/" >"$work/www/index.html"
script=$(grep -o 'src="[^"]*\.js"' "$work/www/index.html" | head -1 | sed 's/^src="//; s/"$//')
[[ -n "$script" ]] || { echo "no script in the web client's page" >&2; exit 1; }
mkdir -p "$work/www$(dirname "$script")"
curl -sk "$kestu_url$script" >"$work/www$script"
script_size=$(wc -c <"$work/www$script")

write_nginx_conf "$workers" "ssl http2" "    root $work/www;
    location = /api/system/info { default_type application/json; }
    location = / { default_type text/html; try_files /index.html =404; }
    location / { types { application/javascript js; } }"
"${pin_servers[@]}" /usr/sbin/nginx -c "$work/nginx.conf" -p "$work"
nginx_url="https://127.0.0.1:$nport"
wait_for "$nginx_url/api/system/info"

# One run: "rps p99_ms failures".
wrk_run() {  # url connections
  local threads=$(( $2 < 4 ? $2 : 4 ))
  "${pin_tools[@]}" wrk -t"$threads" -c"$2" -d"${seconds}s" --latency "$1" | python3 -c '
import re, sys
text = sys.stdin.read()
m = re.search(r"^\s*99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
value, unit = float(m.group(1)), m.group(2)
p99 = value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
print(f"{rps:.0f} {p99:.3f} {errors.group(1) if errors else 0}")'
}
h2_run() {  # url connections
  "${pin_tools[@]}" h2load -t4 -c"$2" -m10 -D"$seconds" --warm-up-time=1 "$1" 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", text).group(1))
m = re.search(r"time for request:\s+[\d.]+\w+\s+([\d.]+)(us|ms|s)", text)
value, unit = float(m.group(1)), m.group(2)
worst = value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
st = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
failed = int(st.group(3)) + int(st.group(4)) if st else -1
print(f"{rps:.0f} {worst:.3f} {failed}")'
}

# Median and spread of the figures on standard input: "median low high".
summary() {
  python3 -c '
import statistics, sys
values = [float(v) for v in sys.stdin.read().split()]
print(f"{statistics.median(values):.0f} {min(values):.0f} {max(values):.0f}")'
}

echo "Kestu beside nginx ($workers cores for the servers, ${seconds}s per run, median of $rounds, turns alternating)"
echo "script: $script ($script_size bytes); p99 for wrk, the slowest request for h2load"
printf '%-34s %22s %22s %7s %16s\n' case "kestu req/s (spread)" "nginx req/s (spread)" ratio "p99/max ms k|n"
run_case() {  # label tool path connections
  local k_rps=() n_rps=() k_lat=() n_lat=() k n
  for _ in $(seq 1 "$rounds"); do
    read -r rps lat fail < <("$2" "$kestu_url$3" "$4")
    [[ "$fail" == 0 ]] || echo "kestu: $fail failed answers in $1" >&2
    k_rps+=("$rps"); k_lat+=("$lat")
    read -r rps lat fail < <("$2" "$nginx_url$3" "$4")
    [[ "$fail" == 0 ]] || echo "nginx: $fail failed answers in $1" >&2
    n_rps+=("$rps"); n_lat+=("$lat")
  done
  read -r k k_lo k_hi < <(printf '%s\n' "${k_rps[@]}" | summary)
  read -r n n_lo n_hi < <(printf '%s\n' "${n_rps[@]}" | summary)
  local k_l n_l ratio
  k_l=$(printf '%s\n' "${k_lat[@]}" | python3 -c 'import statistics,sys; print(f"{statistics.median(float(v) for v in sys.stdin.read().split()):.1f}")')
  n_l=$(printf '%s\n' "${n_lat[@]}" | python3 -c 'import statistics,sys; print(f"{statistics.median(float(v) for v in sys.stdin.read().split()):.1f}")')
  ratio=$(python3 -c "print(f'{$k / $n:.2f}')")
  printf '%-34s %22s %22s %7s %16s\n' "$1" "$k ($k_lo-$k_hi)" "$n ($n_lo-$n_hi)" "$ratio" "$k_l|$n_l"
}
run_case "HTTP/1.1 system info, 1 conn" wrk_run /api/system/info 1
run_case "HTTP/1.1 system info, 16 conn" wrk_run /api/system/info 16
run_case "HTTP/1.1 system info, 128 conn" wrk_run /api/system/info 128
run_case "HTTP/1.1 script, 128 conn" wrk_run "$script" 128
run_case "HTTP/2 system info, 128x10" h2_run /api/system/info 128
run_case "HTTP/2 index, 128x10" h2_run / 128
