#!/usr/bin/env bash
# HTTPS requests per second and latency of GET /api/player (the remote player status) with 1, 16
# and 128 keep-alive connections over loopback, against the released `kestu`; in the same run the
# same load against nginx serving a static file of the same size, with the same certificate.
#
#   KESTU_BIN         the kestu executable (default build/release/app/kestu)
#   KESTU_INVOKE_BIN  kestu-invoke, which makes the library first (default build/release/bin/kestu-invoke)
#   BENCH_SECONDS     seconds of load per run (default 5); wrk bounds each run by time
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kestu=${KESTU_BIN:-$root/build/release/app/kestu}
seconds=${BENCH_SECONDS:-5}
for tool in wrk nginx curl sqlite3 python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$kestu" ]] || { echo "missing: $kestu (build the release preset)" >&2; exit 1; }

work=$(mktemp -d /tmp/kestu-bench-https-XXXXXX)
kestu_pid=""
source "$root/bench/remote_side_by_side.sh"
trap cleanup EXIT

invoke=${KESTU_INVOKE_BIN:-$root/build/release/bin/kestu-invoke}
[[ -x "$invoke" ]] || { echo "missing: $invoke (build the release preset)" >&2; exit 1; }
prepare_kestu
"$kestu" --headless >"$work/kestu.log" 2>&1 &
kestu_pid=$!
wait_for "https://127.0.0.1:$kport/api/player"

mkdir -p "$work/www" "$work/nginx-tmp"
curl -sk "https://127.0.0.1:$kport/api/player" >"$work/www/player.json"
size=$(wc -c <"$work/www/player.json")
write_nginx_conf auto ssl "    location = /api/player { default_type application/json; alias $work/www/player.json; }"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work"
wait_for "https://127.0.0.1:$nport/api/player"

# One wrk run: "rps p50_ms p99_ms".
load() {  # url connections
  local threads=$(( $2 < 4 ? $2 : 4 ))
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency "$1" | python3 -c '
import re, sys
text = sys.stdin.read()
def ms(label):
    m = re.search(r"^\s*" + label + r"\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
p50, p99 = ms("50%"), ms("99%")
print(f"{rps:.0f} {p50:.3f} {p99:.3f} {errors.group(1) if errors else 0}")'
}

echo "GET /api/player over HTTPS, body $size bytes, ${seconds}s per run, $(nproc) cores"
printf '%-12s %12s %10s %10s %12s %10s %10s %8s\n' connections kestu_rps p50_ms p99_ms nginx_rps p50_ms p99_ms ratio
for connections in 1 16 128; do
  read -r k_rps k_p50 k_p99 k_err < <(load "https://127.0.0.1:$kport/api/player" "$connections")
  read -r n_rps n_p50 n_p99 n_err < <(load "https://127.0.0.1:$nport/api/player" "$connections")
  [[ "$k_err" == 0 && "$n_err" == 0 ]] || echo "non-2xx answers: kestu $k_err, nginx $n_err" >&2
  ratio=$(python3 -c "print(f'{$k_rps / $n_rps:.2f}')")
  printf '%-12s %12s %10s %10s %12s %10s %10s %8s\n' "$connections" "$k_rps" "$k_p50" "$k_p99" \
    "$n_rps" "$n_p50" "$n_p99" "$ratio"
done
