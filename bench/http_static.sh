#!/usr/bin/env bash
# Keep-alive throughput and latency of a small static asset on loopback: this server's HTTP
# layer against Debian's nginx serving the same file, 64 connections, then the memory that
# 1000 idle keep-alive connections cost this server.
set -euo pipefail
build=${1:-build}
bin=$build/bench/vq_http_bench
connections=64
duration=${BENCH_SECONDS:-10}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "http_static: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$bin" ] || { echo "http_static: $bin is missing (build first)"; exit 1; }
ulimit -n 8192 2>/dev/null || true

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  exec 3>&- 4>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts the bench server on a free port; it runs until its standard input closes.
start_server() {
  mkfifo "$tmp/in$1"
  "$bin" serve 0 <"$tmp/in$1" >"$tmp/port$1" &
  pids+=($!)
  server_pid=$!
  eval "exec $2>\"$tmp/in$1\""
  for _ in $(seq 100); do [ -s "$tmp/port$1" ] && break; sleep 0.05; done
  server_port=$(cat "$tmp/port$1")
}

run_wrk() {
  wrk -t4 -c"$connections" -d2s "$1" >/dev/null
  wrk -t4 -c"$connections" -d"${duration}s" --latency "$1" >"$tmp/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/' "$tmp/wrk.out")
  [ -z "$errors" ] || echo "  $errors"
}

# The same bytes for nginx to serve.
mkdir -p "$tmp/www/assets"
start_server a 3
curl -s "http://127.0.0.1:$server_port/assets/main.css" >"$tmp/www/assets/main.css"

run_wrk "http://127.0.0.1:$server_port/assets/main.css"
ours_rps=$rps ours_p99=$p99

nginx_port=$((20000 + RANDOM % 20000))
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$nginx_port; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port/assets/main.css" >/dev/null && break; sleep 0.05; done
run_wrk "http://127.0.0.1:$nginx_port/assets/main.css"
nginx_rps=$rps nginx_p99=$p99

echo "static asset ($(wc -c <"$tmp/www/assets/main.css") bytes), $connections keep-alive connections, ${duration}s, wrk -t4"
printf '  %-12s %12s req/s   p99 %s\n' vellumquire "$ours_rps" "$ours_p99" nginx "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "  ratio        %12.2f of nginx requests/s\n", a / b }'

# Idle keep-alive memory, on a fresh server.
start_server b 4
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
before=$(rss "$server_pid")
mkfifo "$tmp/hold"
"$bin" hold "$server_port" 1000 <"$tmp/hold" >"$tmp/held" &
pids+=($!)
exec 5>"$tmp/hold"
for _ in $(seq 600); do grep -q ready "$tmp/held" 2>/dev/null && break; sleep 0.05; done
sleep 0.5
after=$(rss "$server_pid")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$server_pid/status")
exec 5>&-
awk -v a="$before" -v b="$after" -v t="$threads" 'BEGIN {
  printf "  1000 idle keep-alive connections: %.1f MB resident (%.1f MB before, +%.1f MB), %d threads\n",
    b / 1024, a / 1024, (b - a) / 1024, t }'
