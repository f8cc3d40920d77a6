#!/usr/bin/env bash
# Keep-alive throughput and latency of a small static asset on loopback: this server's HTTP
# layer against Debian's nginx serving the same file, 64 connections; then the server binary's
# /assets/css/base.css through its whole filter chain against nginx (one worker per core) on
# the same bytes, with CPU time and context switches a request and the threads of each; then
# the memory that 1000 idle keep-alive connections cost this server.
set -euo pipefail
build=${1:-build}
bin=$build/bench/vq_http_bench
server=$build/vellumquire
connections=64
duration=${BENCH_SECONDS:-10}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "http_static: $tool is missing (scripts/install-deps)"; exit 1; }
done
for b in "$bin" "$server"; do
  [ -x "$b" ] || { echo "http_static: $b is missing (build first)"; exit 1; }
done
server=$(realpath "$server")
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

# CPU ticks (all threads, ended ones included) and context switches (the live threads) of the
# processes given, on one line.
usage() {
  local ticks=0 switches=0 p
  for p in "$@"; do
    ticks=$((ticks + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
    switches=$((switches + $(cat /proc/"$p"/task/*/status 2>/dev/null |
      awk '/ctxt_switches/ { s += $2 } END { print s + 0 }')))
  done
  echo "$ticks $switches"
}

# A 2 s warm-up, then the measured run: sets rps and p99. With process ids given, also sets
# cpu_us and switches, their CPU microseconds and context switches a request, sampled from the
# run's second second to two seconds before its end (the keep-alive connections' threads all
# live then), and threads, their threads at that point.
run_wrk() {
  local url=$1; shift
  wrk -t4 -c"$connections" -d2s "$url" >/dev/null
  wrk -t4 -c"$connections" -d"${duration}s" --latency "$url" >"$tmp/wrk.out" &
  local w=$! a b
  if [ $# -gt 0 ]; then
    sleep 1; a=$(usage "$@")
    sleep $((duration - 3)); b=$(usage "$@")
    threads=$(for p in "$@"; do awk '/^Threads:/ { print $2 }' "/proc/$p/status"; done |
      awk '{ s += $1 } END { print s }')
  fi
  wait "$w"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  if [ $# -gt 0 ]; then
    read -r cpu_us switches < <(awk -v a="$a" -v b="$b" -v r="$rps" -v s=$((duration - 3)) 'BEGIN {
      split(a, x, " "); split(b, y, " ")
      printf "%.1f %.2f\n", (y[1] - x[1]) * 10000 / (r * s), (y[2] - x[2]) / (r * s) }')
  fi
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

echo "static asset ($(wc -c <"$tmp/www/assets/main.css") bytes), $connections keep-alive connections, ${duration}s, wrk -t4, $(nproc) cores"
echo "HTTP layer alone (load $(awk '{print $1}' /proc/loadavg))"
printf '  %-12s %12s req/s   p99 %s\n' vellumquire "$ours_rps" "$ours_p99" nginx "$nginx_rps" "$nginx_p99"
awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "  ratio        %12.2f of nginx requests/s\n", a / b }'
layer_ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')

# The server binary itself: every filter of its chain runs for an asset.
data=$tmp/data
mkdir -p "$data"
DATA_DIR=$data ADMIN_PASSWORD=bench "$server" init >/dev/null
vq_port=$((20000 + RANDOM % 20000))
while [ "$vq_port" = "$nginx_port" ]; do vq_port=$((20000 + RANDOM % 20000)); done
DATA_DIR=$data PORT=$vq_port SSH_DISABLED=1 CI_DOCKER_SOCKET=$tmp/no-engine.sock \
  "$server" >"$tmp/server.log" 2>&1 &
pids+=($!)
vq_pid=$!
asset=/assets/css/base.css
for _ in $(seq 600); do curl -sf -o /dev/null "http://127.0.0.1:$vq_port/health" && break; sleep 0.05; done
mkdir -p "$tmp/www/assets/css"
curl -sf "http://127.0.0.1:$vq_port$asset" >"$tmp/www$asset"
workers=$(pgrep -P "$(cat "$tmp/nginx.pid")" | tr '\n' ' ')
echo "$asset ($(wc -c <"$tmp/www$asset") bytes) through the whole filter chain, nginx $(wc -w <<<"$workers") workers"
printf '  %-12s %10s %10s %6s %8s %9s %7s\n' "" "req/s" p99 load "cpu us" switches threads
# Side by side twice, so a change in the machine's load shows.
for round in 1 2; do
  run_wrk "http://127.0.0.1:$vq_port$asset" "$vq_pid"
  a=$rps
  printf '  %-12s %10s %10s %6s %8s %9s %7s\n' vellumquire "$rps" "$p99" "$(awk '{print $1}' /proc/loadavg)" \
    "$cpu_us" "$switches" "$threads"
  # shellcheck disable=SC2086
  run_wrk "http://127.0.0.1:$nginx_port$asset" $workers
  printf '  %-12s %10s %10s %6s %8s %9s %7s\n' nginx "$rps" "$p99" "$(awk '{print $1}' /proc/loadavg)" \
    "$cpu_us" "$switches" "$threads"
  awk -v a="$a" -v b="$rps" -v l="$layer_ratio" 'BEGIN {
    printf "  ratio        %10.2f of nginx requests/s (goal 0.9; HTTP layer alone %s)\n", a / b, l }'
done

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
