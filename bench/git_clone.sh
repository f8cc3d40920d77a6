#!/usr/bin/env bash
# A full clone of a large repository over smart HTTP: this server against git http-backend
# behind Debian's nginx and fcgiwrap, in the same run; times, their ratio, and this server's
# peak memory during the clone.
set -euo pipefail
build=${1:-build}
bin=$(realpath "$build/vellumquire")
runs=${BENCH_RUNS:-3}
fixture=${BENCH_CLONE_FIXTURE:-/tmp/vq-bench-clone/big.git}
for tool in nginx /usr/sbin/fcgiwrap git curl; do
  command -v "$tool" >/dev/null || { echo "git_clone: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$bin" ] || { echo "git_clone: $bin is missing (build first)"; exit 1; }

# 50,000 commits touching a few hundred files of pseudo-random text: a few hundred MB packed.
if [ ! -d "$fixture" ]; then
  echo "building the fixture in $fixture (once)"
  mkdir -p "$(dirname "$fixture")"
  git init -q --bare --initial-branch=main "$fixture"
  python3 - <<'PY' | git -C "$fixture" fast-import --quiet
import random, sys
out = sys.stdout.buffer
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9))) for _ in range(5000)]
for n in range(1, 50001):
    body = b" ".join(rnd.choice(words) for _ in range(900)) + b"\n"
    path = b"src/f%03d.txt" % (n % 400)
    msg = b"commit %d\n" % n
    out.write(b"blob\nmark :%d\ndata %d\n%s\n" % (n, len(body), body))
    out.write(b"commit refs/heads/main\ncommitter Bench <b@example.org> %d +0000\n" % (1700000000 + n))
    out.write(b"data %d\n%s" % (len(msg), msg))
    out.write(b"M 100644 :%d %s\n\n" % (n, path))
PY
  git -C "$fixture" repack -adq
fi
echo "fixture: $(du -sh "$fixture" | cut -f1)"

tmp=$(mktemp -d)
chmod 755 "$tmp"
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  [ -n "${fcgi_pid:-}" ] && kill "$fcgi_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# This server, with the fixture registered as a public repository found on disk.
mkdir -p "$tmp/data/repos"
cp -al "$fixture" "$tmp/data/repos/big.git" 2>/dev/null || cp -r "$fixture" "$tmp/data/repos/big.git"
port=$(free_port)
DATA_DIR="$tmp/data" PORT=$port SSH_DISABLED=1 CI_DOCKER_SOCKET="$tmp/no-engine.sock" SCANNED_REPO_PRIVATE=0 RATE_LIMIT_DISABLED=1 \
  "$bin" >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do curl -fs "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.05; done

# git http-backend behind nginx and fcgiwrap.
/usr/sbin/fcgiwrap -s "unix:$tmp/fcgi.sock" &
fcgi_pid=$!
nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
user root;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  fastcgi_temp_path $tmp/fastcgi;
  proxy_temp_path $tmp/proxy;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;
      fastcgi_param GIT_PROJECT_ROOT $(dirname "$fixture");
      fastcgi_param GIT_HTTP_EXPORT_ALL 1;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_buffering off;
      fastcgi_pass unix:$tmp/fcgi.sock;
    }
  }
}
CONF
nginx -c "$tmp/nginx.conf" &
for _ in $(seq 100); do [ -S "$tmp/fcgi.sock" ] && [ -f "$tmp/nginx.pid" ] && break; sleep 0.05; done
sleep 0.2

# Wall time of one full clone of the URL, in seconds.
clone_seconds() {
  rm -rf "$tmp/clone"
  local start end
  start=$(date +%s.%N)
  GIT_CONFIG_GLOBAL=/dev/null git clone -q --bare "$1" "$tmp/clone" >&2 || { echo "git_clone: clone of $1 failed" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

median() { sort -n | sed -n "$(( (runs + 1) / 2 ))p"; }

# Peak resident memory of this server (and its git children) while one clone runs, in MB.
peak=0
sample() {
  while kill -0 "$1" 2>/dev/null; do
    rss=$(ps -o rss= -p "$server_pid" 2>/dev/null || echo 0)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    sleep 0.05
  done
  echo "$peak"
}

# A first clone of each warms the page cache; then the two alternate, so that other work on
# the machine weighs on both alike.
ours_url="http://127.0.0.1:$port/big.git"
theirs_url="http://127.0.0.1:$nginx_port/big.git"
clone_seconds "$ours_url" >/dev/null || exit 1
clone_seconds "$theirs_url" >/dev/null || exit 1
: >"$tmp/ours.times"
: >"$tmp/theirs.times"
for _ in $(seq "$runs"); do
  clone_seconds "$ours_url" >>"$tmp/ours.times" || exit 1
  clone_seconds "$theirs_url" >>"$tmp/theirs.times" || exit 1
done
ours=$(median <"$tmp/ours.times")
theirs=$(median <"$tmp/theirs.times")
rm -rf "$tmp/clone"
GIT_CONFIG_GLOBAL=/dev/null git clone -q --bare "http://127.0.0.1:$port/big.git" "$tmp/clone" &
clone_pid=$!
peak_kb=$(sample "$clone_pid")
wait "$clone_pid"
idle_kb=$(ps -o rss= -p "$server_pid")

printf 'full clone, median of %d: vellumquire %.2f s, git http-backend (nginx+fcgiwrap) %.2f s, ratio %.3f\n' \
  "$runs" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
echo "  vellumquire:      $(paste -sd' ' "$tmp/ours.times")"
echo "  git http-backend: $(paste -sd' ' "$tmp/theirs.times")"
printf 'vellumquire resident memory: %d MB after, %d MB peak during a clone\n' $((idle_kb / 1024)) $((peak_kb / 1024))
