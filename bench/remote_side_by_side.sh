# Shared by the scripts that time Kestu's remote server beside nginx (sourced, not run).
# The caller sets `work` (its temporary folder), `invoke` (kestu-invoke) and `kestu_pid`, and
# starts Kestu with its log in "$work/kestu.log".

cleanup() {
  [[ -n "$kestu_pid" ]] && kill "$kestu_pid" 2>/dev/null && wait "$kestu_pid" 2>/dev/null || true
  [[ -f "$work/nginx.pid" ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Picks the ports (`kport` Kestu's, `nport` nginx's), points Kestu at "$work", and stores its port
# before the server's first start, in a library made by the start-up without the remote server
# ("$invoke"): it never binds the default port another instance may hold.
prepare_kestu() {
  kport=$(free_port)
  nport=$(free_port)
  export KESTU_DATA_DIR="$work/data" XDG_CONFIG_HOME="$work/config" KESTU_REMOTE_BIND_ADDRESS=127.0.0.1
  export KESTU_LOG=warn
  "$invoke" --data-dir "$work/data" library_get_stats >/dev/null
  sqlite3 "$work/data/library.db" "INSERT INTO settings (key, value) VALUES ('remote_port', '$kport') ON CONFLICT(key) DO UPDATE SET value = excluded.value"
}

wait_for() {  # url
  for _ in $(seq 1 200); do
    curl -sk -o /dev/null -w '%{http_code}' "$1" 2>/dev/null | grep -q 200 && return 0
    sleep 0.05
  done
  echo "no answer from $1" >&2; cat "$work/kestu.log" >&2; exit 1
}

write_nginx_conf() {  # workers listen-options locations: nginx on loopback port $nport with Kestu's certificate
  cat >"$work/nginx.conf" <<CONF
worker_processes $1;
user root;
daemon on;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nport $2;
    ssl_certificate $work/config/kestu/cert.pem;
    ssl_certificate_key $work/config/kestu/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
$3
  }
}
CONF
}
