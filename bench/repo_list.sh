#!/usr/bin/env bash
# The front page over 1000 repositories (copies of one small one; half private, ten pinned):
# this server anonymous, as the administrator, with a search and on a late page, against
# cgit's index page over the same directory behind nginx + fcgiwrap with its page cache on.
# Also counts the git processes this server starts meanwhile (none expected).
set -euo pipefail
build=${1:-build}
bin=$build/vellumquire
repos=1000
duration=${BENCH_SECONDS:-10}
cgit=/usr/lib/cgit/cgit.cgi
for tool in wrk nginx fcgiwrap git sqlite3 curl; do
  command -v "$tool" >/dev/null || { echo "repo_list: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$cgit" ] || { echo "repo_list: $cgit is missing (scripts/install-deps)"; exit 1; }
[ -x "$bin" ] || { echo "repo_list: $bin is missing (build first)"; exit 1; }
bin=$(realpath "$bin")
ulimit -n 8192 2>/dev/null || true

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
fcgi_pid=
cleanup() {
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid" 2>/dev/null)" 2>/dev/null || true
  # fcgiwrap's workers outlive their parent unless told to stop themselves.
  [ -n "$fcgi_pid" ] && for c in $(pgrep -P "$fcgi_pid"); do kill "$c" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Start-up registers every repository found on disk, which takes a while for 1000.
wait_for() {
  for _ in $(seq 1800); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "repo_list: $1 did not answer"; tail -5 "$tmp/server.log" 2>/dev/null; exit 1
}

run_wrk() {
  local url=$1; shift
  wrk -t4 -c8 -d2s "$@" "$url" >/dev/null
  wrk -t4 -c8 -d"${duration}s" --latency "$@" "$url" >"$tmp/wrk.out"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  errors=$(awk '/Non-2xx|Socket errors/' "$tmp/wrk.out")
  [ -z "$errors" ] || echo "  $url: $errors"
}

# One small repository, copied.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench \
  GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
data=$tmp/data
mkdir -p "$data/repos" "$tmp/work"
git init -q --initial-branch=main "$tmp/work"
echo "# small" >"$tmp/work/README.md"
git -C "$tmp/work" add . && git -C "$tmp/work" commit -qm "first"
git clone -q --bare "$tmp/work" "$tmp/seed.git"

# This server, with a git that counts its runs first on its PATH.
mkdir -p "$tmp/bin"
: >"$tmp/git-runs"
printf '#!/bin/sh\necho run >>"%s"\nexec %s "$@"\n' "$tmp/git-runs" "$(command -v git)" >"$tmp/bin/git"
chmod 755 "$tmp/bin/git"
DATA_DIR=$data ADMIN_PASSWORD=benchpass "$bin" init >/dev/null 2>&1
port=$(free_port)
PATH="$tmp/bin:$PATH" DATA_DIR=$data PORT=$port SSH_DISABLED=1 CI_DOCKER_SOCKET=$tmp/no-engine.sock RATE_LIMIT_DISABLED=1 \
  "$bin" >"$tmp/server.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$port/health"
# The repositories and their rows are added while it runs: registering what start-up finds
# on disk would run git for each of them first.
{
  echo "BEGIN;"
  for i in $(seq -w 0 $((repos - 1))); do
    cp -r "$tmp/seed.git" "$data/repos/repo$i.git"
    n=$((10#$i))
    echo "INSERT INTO repositories (name, description, is_private, is_pinned, default_branch,
      created_at) VALUES ('repo$i', 'copy $i of a small repository', $((n % 2)),
      $((n % 100 == 0)), 'main', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-$n minutes'));"
  done
  echo "COMMIT;"
} >"$tmp/rows.sql"
sqlite3 -cmd ".timeout 5000" "$data/vellumquire.db" <"$tmp/rows.sql"
session=$(curl -s -o /dev/null -D - --data-raw "username=admin&password=benchpass" \
  "http://127.0.0.1:$port/login" | awk -F'[=;]' 'tolower($1) == "set-cookie: session" {print $2}')
[ -n "$session" ] || { echo "repo_list: the administrator could not sign in"; exit 1; }
runs_before=$(wc -l <"$tmp/git-runs")

ours=()
run_wrk "http://127.0.0.1:$port/"; ours+=("$rps $p99")
run_wrk "http://127.0.0.1:$port/" -H "Cookie: session=$session"; ours+=("$rps $p99")
run_wrk "http://127.0.0.1:$port/?q=repo05"; ours+=("$rps $p99")
run_wrk "http://127.0.0.1:$port/?page=24"; ours+=("$rps $p99")
runs_after=$(wc -l <"$tmp/git-runs")

# cgit over the same directory, as sites run it.
cat >"$tmp/cgitrc" <<CONF
cache-root=$tmp/cgit-cache
cache-size=1000
max-repo-count=20
enable-index-owner=0
scan-path=$data/repos
CONF
mkdir -p "$tmp/cgit-cache"
fcgiwrap -c 8 -s "unix:$tmp/fcgi.sock" &
fcgi_pid=$!
pids+=($!)
for _ in $(seq 100); do [ -S "$tmp/fcgi.sock" ] && break; sleep 0.05; done
chmod 777 "$tmp/fcgi.sock"
nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $cgit;
      fastcgi_param CGIT_CONFIG $tmp/cgitrc;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param QUERY_STRING \$args;
      fastcgi_pass unix:$tmp/fcgi.sock;
    }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
pids+=($!)
started=$SECONDS
wait_for "http://127.0.0.1:$nginx_port/"
echo "  (cgit's first index page took $((SECONDS - started)) s)" >&2
theirs=()
run_wrk "http://127.0.0.1:$nginx_port/"; theirs+=("$rps $p99")
theirs+=("${theirs[0]}")
run_wrk "http://127.0.0.1:$nginx_port/?q=repo05"; theirs+=("$rps $p99")
run_wrk "http://127.0.0.1:$nginx_port/?ofs=480"; theirs+=("$rps $p99")

echo "front page over $repos repositories, wrk -t4 -c8 ${duration}s, $(nproc) cores"
names=("anonymous" "administrator" "search" "late page")
for i in 0 1 2 3; do
  read -r a ap <<<"${ours[$i]}"
  read -r b bp <<<"${theirs[$i]}"
  awk -v n="${names[$i]}" -v a="$a" -v ap="$ap" -v b="$b" -v bp="$bp" 'BEGIN {
    printf "  %-14s vellumquire %9.0f req/s p99 %-8s cgit %8.0f req/s p99 %-8s ratio %6.1fx\n",
      n, a, ap, b, bp, a / b }'
done
echo "  (cgit has no administrator view: its index page stands in)"
echo "  git processes started by this server while serving the list: $((runs_after - runs_before))"
