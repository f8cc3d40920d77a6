#!/usr/bin/env bash
# Release downloads: a 256 MiB asset uploaded through the release form and fetched whole with
# curl (median of three, MB/s, with this server's resident memory sampled meanwhile), and a
# 1 MiB asset under wrk (4 threads, 8 connections), against Debian's nginx serving the same
# files from a directory, in the same run.
set -euo pipefail
build=${1:-build}
bin=$build/vellumquire
duration=${BENCH_SECONDS:-10}
for tool in wrk nginx curl sqlite3 git python3; do
  command -v "$tool" >/dev/null || { echo "release_download: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$bin" ] || { echo "release_download: $bin is missing (build first)"; exit 1; }
bin=$(realpath "$bin")
ulimit -n 8192 2>/dev/null || true

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {
  for _ in $(seq 600); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "release_download: $1 did not answer"; tail -5 "$tmp/server.log" 2>/dev/null; exit 1
}

# The files: random bytes, so nothing on the way can shrink them.
mkdir -p "$tmp/www"
head -c $((256 << 20)) /dev/urandom >"$tmp/www/big.bin"
head -c $((1 << 20)) /dev/urandom >"$tmp/www/small.bin"

# This server with one repository; uploads are unbounded.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
data=$tmp/data
DATA_DIR=$data ADMIN_PASSWORD=benchpass "$bin" init >/dev/null 2>&1
git init -q --bare --initial-branch=main "$data/repos/proj.git"
sqlite3 "$data/vellumquire.db" \
  "INSERT INTO repositories (name, created_at) VALUES ('proj', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
port=$(free_port)
DATA_DIR=$data PORT=$port SSH_DISABLED=1 RATE_LIMIT_DISABLED=1 MAX_UPLOAD_BYTES=0 \
  "$bin" >"$tmp/server.log" 2>&1 &
server_pid=$!
pids+=($!)
wait_for "http://127.0.0.1:$port/health"
jar=$tmp/cookies
curl -s -o /dev/null -c "$jar" --data-raw "username=admin&password=benchpass" \
  "http://127.0.0.1:$port/login"
location=$(curl -s -o /dev/null -b "$jar" -w '%{redirect_url}' -F name=Bench \
  -F "files=@$tmp/www/big.bin" -F "files=@$tmp/www/small.bin" \
  "http://127.0.0.1:$port/proj/releases")
case $location in
  */proj/releases/[0-9]*) ;;
  *) echo "release_download: the release was not created ($location)"; exit 1 ;;
esac
ours=$location/assets

nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  sendfile on;
  server { listen 127.0.0.1:$nginx_port; root $tmp/www; }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/small.bin"
theirs=http://127.0.0.1:$nginx_port

for url in "$ours/big.bin" "$theirs/big.bin"; do
  cmp -s <(curl -s "$url") "$tmp/www/big.bin" || { echo "release_download: $url differs"; exit 1; }
done

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
# The median of three whole downloads, in MB/s (10^6 bytes).
median_speed() {
  for _ in 1 2 3; do curl -s -o /dev/null -w '%{speed_download}\n' "$1"; done |
    sort -g | awk 'NR == 2 { printf "%.0f", $1 / 1e6 }'
}
rss_before=$(rss)
: >"$tmp/rss"
( while kill -0 "$server_pid" 2>/dev/null; do rss >>"$tmp/rss"; sleep 0.05; done ) &
sampler=$!
pids+=($!)
ours_big=$(median_speed "$ours/big.bin")
kill "$sampler" 2>/dev/null || true
rss_peak=$(sort -n "$tmp/rss" | tail -1)
theirs_big=$(median_speed "$theirs/big.bin")

run_wrk() {
  wrk -t4 -c8 -d2s "$1" >/dev/null
  wrk -t4 -c8 -d"${duration}s" "$1" >"$tmp/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/' "$tmp/wrk.out")
  [ -z "$errors" ] || echo "  $1: $errors"
}
run_wrk "$ours/small.bin"
ours_small=$rps
run_wrk "$theirs/small.bin"
theirs_small=$rps

echo "256 MiB asset, curl, median of 3"
printf '  %-12s %8s MB/s\n' vellumquire "$ours_big" nginx "$theirs_big"
awk -v a="$ours_big" -v b="$theirs_big" 'BEGIN { printf "  ratio        %8.2f of nginx\n", a / b }'
awk -v a="$rss_before" -v b="$rss_peak" 'BEGIN {
  printf "  resident memory during the downloads: %.1f MB before, %.1f MB at most (+%.1f MB)\n",
    a / 1024, b / 1024, (b - a) / 1024 }'
echo "1 MiB asset, wrk -t4 -c8, ${duration}s"
printf '  %-12s %10s req/s\n' vellumquire "$ours_small" nginx "$theirs_small"
awk -v a="$ours_small" -v b="$theirs_small" 'BEGIN { printf "  ratio        %10.2f of nginx\n", a / b }'
