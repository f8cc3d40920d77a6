#!/usr/bin/env bash
# The branch list of a repository with 1,000 branches: this server's first page against cgit's
# page of all branches, behind nginx and fcgiwrap with its page cache on (cache-size=1000), on
# the same repository in the same run, 64 keep-alive connections, as code_pages_tree.sh runs.
# Prints requests/s, p99 and the ratio.
set -euo pipefail
build=${1:-build}
bin=$build/vellumquire
connections=64
duration=${BENCH_SECONDS:-10}
cgit=/usr/lib/cgit/cgit.cgi
for tool in wrk nginx fcgiwrap git sqlite3; do
  command -v "$tool" >/dev/null || { echo "code_pages_branches: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$cgit" ] || { echo "code_pages_branches: $cgit is missing (scripts/install-deps)"; exit 1; }
[ -x "$bin" ] || { echo "code_pages_branches: $bin is missing (build first)"; exit 1; }
ulimit -n 8192 2>/dev/null || true

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  # fcgiwrap's workers are its children.
  [ -n "${fcgi_pid:-}" ] && for p in $(pgrep -P "$fcgi_pid"); do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { echo $((20000 + RANDOM % 20000)); }

run_wrk() {
  wrk -t4 -c"$connections" -d2s "$1" >/dev/null
  wrk -t4 -c"$connections" -d"${duration}s" --latency "$1" >"$tmp/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/' "$tmp/wrk.out")
  [ -z "$errors" ] || echo "  $errors"
}

# The repository: one commit and 1,000 branches on it.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench \
  GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
work=$tmp/work
git init -q --initial-branch=main "$work"
printf '# Bench\n' >"$work/README.md"
git -C "$work" add -A
git -C "$work" commit -q -m "bench"
head=$(git -C "$work" rev-parse HEAD)
for i in $(seq -w 1 999); do echo "create refs/heads/branch-$i $head"; done | git -C "$work" update-ref --stdin

data=$tmp/data
mkdir -p "$data/repos"
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null
git clone -q --bare "$work" "$data/repos/bench.git"
sqlite3 "$data/vellumquire.db" "INSERT INTO repositories (name, is_private, default_branch, created_at) VALUES ('bench', 0, 'main', '2026-01-01T00:00:00.000Z')"

port=$(free_port)
DATA_DIR=$data PORT=$port SSH_DISABLED=1 RATE_LIMIT_DISABLED=1 "$bin" >"$tmp/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done

cat >"$tmp/cgitrc" <<CONF
cache-root=$tmp/cgit-cache
cache-size=1000
virtual-root=/
enable-http-clone=0
repo.url=bench
repo.path=$data/repos/bench.git
CONF
mkdir -p "$tmp/cgit-cache"
fcgiwrap -c 8 -s "unix:$tmp/fcgi.sock" &
fcgi_pid=$!
pids+=($fcgi_pid)
cport=$(free_port)
# Workers as the same user as fcgiwrap, so they may use its socket.
cat >"$tmp/nginx.conf" <<CONF
user $(id -un);
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$cport;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $cgit;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param QUERY_STRING \$args;
      fastcgi_param CGIT_CONFIG $tmp/cgitrc;
      fastcgi_pass unix:$tmp/fcgi.sock;
    }
  }
}
CONF
for _ in $(seq 100); do [ -S "$tmp/fcgi.sock" ] && break; sleep 0.05; done
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$cport/bench/refs/heads" >/dev/null && break; sleep 0.05; done

echo "branch list, $connections keep-alive connections, ${duration}s, wrk -t4, $(nproc) cores"
ours="/bench/branches" theirs="/bench/refs/heads"
[ "$(curl -sf "http://127.0.0.1:$port$ours" | grep -o 'class="ref-item"' | wc -l)" = 30 ] ||
  { echo "  $ours does not list 30 branches"; exit 1; }
[[ "$(curl -sf "http://127.0.0.1:$cport$theirs")" == *"branch-999"* ]] ||
  { echo "  cgit $theirs does not list the branches"; exit 1; }
run_wrk "http://127.0.0.1:$port$ours"
ours_rps=$rps ours_p99=$p99
run_wrk "http://127.0.0.1:$cport$theirs"
echo " branch list:"
printf '  %-12s %12s req/s   p99 %s\n' vellumquire "$ours_rps" "$ours_p99" cgit "$rps" "$p99"
awk -v a="$ours_rps" -v b="$rps" 'BEGIN { printf "  ratio        %12.2f of cgit requests/s\n", a / b }'
