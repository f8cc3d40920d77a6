#!/usr/bin/env bash
# The CI status badge of a public repository whose newest run succeeded, against nginx serving
# the same SVG bytes as a static file: 8 keep-alive connections over 4 threads. Goals: at
# least 0.2 of nginx's requests per second, p99 under 5 ms.
set -euo pipefail
build=${1:-build}
bench=ci_badge
. "$(dirname "$0")/lib/web.sh"
need_tools wrk nginx sqlite3 curl python3
need_server

data=$tmp/data
DATA_DIR=$data ADMIN_PASSWORD=benchpass "$bin" init >/dev/null 2>&1
start_server "$data"
# The badge reads only rows: no repository directory and no container engine are needed.
sqlite3 -cmd ".timeout 5000" "$data/vellumquire.db" <<SQL
INSERT INTO repositories (name, is_private, default_branch, created_at)
  VALUES ('app', 0, 'main', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
INSERT INTO ci_runs (repo_id, trigger_source, commit_branch, status, repo_run_id)
  SELECT id, 'push', 'main', 'failure', 1 FROM repositories WHERE name = 'app';
INSERT INTO ci_runs (repo_id, trigger_source, commit_branch, status, repo_run_id)
  SELECT id, 'push', 'main', 'success', 2 FROM repositories WHERE name = 'app';
SQL
badge="http://127.0.0.1:$port/app/ci/badge.svg"
mkdir -p "$tmp/www"
curl -sf "$badge" >"$tmp/www/badge.svg"
grep -q '>success</text>' "$tmp/www/badge.svg" || { echo "ci_badge: unexpected badge"; exit 1; }

cpu_of=$server_pid run_wrk "$badge"
ours_rps=$rps ours_p99=$p99 ours_cpu=$cpu_ms ours_load=$(load1)

nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
    add_header Cache-Control no-cache;
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/badge.svg"
run_wrk "http://127.0.0.1:$nginx_port/badge.svg"
nginx_rps=$rps nginx_p99=$p99 nginx_load=$(load1)

echo "CI badge ($(wc -c <"$tmp/www/badge.svg") bytes), 8 keep-alive connections, ${duration}s, wrk -t4"
printf '  %-12s %12s req/s   p99 %-9s load %s   cpu %s ms/request\n' \
  vellumquire "$ours_rps" "$ours_p99" "$ours_load" "$ours_cpu"
printf '  %-12s %12s req/s   p99 %-9s load %s\n' nginx "$nginx_rps" "$nginx_p99" "$nginx_load"
awk -v a="$ours_rps" -v b="$nginx_rps" -v p="$(to_ms "$ours_p99")" 'BEGIN {
  printf "  ratio        %12.2f of nginx requests/s (goal >= 0.2)\n", a / b
  printf "  p99          %12.2f ms (goal < 5 ms)\n", p }'
