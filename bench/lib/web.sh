# Sourced by the web page benchmarks: a private temp directory removed on exit with every
# server started through here, free ports, readiness waits, wrk runs, this server, and cgit
# behind nginx + fcgiwrap with its page cache on, as sites run it.
# The caller sets `bench` (its name, for messages) and `build` before sourcing.

duration=${BENCH_SECONDS:-10}
cgit=/usr/lib/cgit/cgit.cgi

# Exits with a message unless every tool is on the PATH.
need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$bench: $tool is missing (scripts/install-deps)"; exit 1; }
  done
}

# The server binary of the build (or VQ_BENCH_BINARY, another build to compare), as an
# absolute path (scripts change directory).
need_server() {
  bin=${VQ_BENCH_BINARY:-$build/vellumquire}
  [ -x "$bin" ] || { echo "$bench: $bin is missing (build first)"; exit 1; }
  bin=$(realpath "$bin")
}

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

# Waits up to three minutes for the URL to answer 2xx (a cold first page can take long).
wait_for() {
  for _ in $(seq 1800); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "$bench: $1 did not answer"; tail -5 "$tmp/server.log" 2>/dev/null; exit 1
}

# A 2 s warm-up, then the measured run: sets rps and p99 (wrk's text, as "12.5ms"). The number
# of connections is $connections (default 8) over at most four threads. With $cpu_of naming a
# process, also sets cpu_ms: its CPU time per request of the measured run, in milliseconds (a
# figure that other load on the machine disturbs far less than throughput and latency).
run_wrk() {
  local url=$1; shift
  local c=${connections:-8}
  local t=$((c < 4 ? c : 4))
  local before=0
  wrk -t"$t" -c"$c" -d2s "$@" "$url" >/dev/null
  [ -z "${cpu_of:-}" ] || before=$(awk '{ print $14 + $15 }' "/proc/$cpu_of/stat")
  wrk -t"$t" -c"$c" -d"${duration}s" --latency "$@" "$url" >"$tmp/wrk.out"
  cpu_ms=-
  if [ -n "${cpu_of:-}" ]; then
    cpu_ms=$(awk -v b="$before" -v a="$(awk '{ print $14 + $15 }' "/proc/$cpu_of/stat")" \
      '/ requests in / { printf "%.2f", (a - b) * 10 / $1 }' "$tmp/wrk.out")
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/wrk.out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/' "$tmp/wrk.out")
  [ -z "$errors" ] || echo "  $url: $errors"
}

# wrk's latency text ("850.00us", "12.5ms", "1.02s") in milliseconds.
to_ms() {
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v += 0; else if (t ~ /s$/) v *= 1000
    printf "%.2f", v }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The load average over the last minute, printed beside every figure.
load1() { awk '{print $1}' /proc/loadavg; }

# Starts this server on DATA_DIR $1 with a git that logs its runs (one line of arguments each)
# into $tmp/git-runs first on its PATH; sets port and server_pid once /health answers.
start_server() {
  local data=$1
  mkdir -p "$tmp/bin"
  : >"$tmp/git-runs"
  printf '#!/bin/sh\nline=$(printf %%s "$*" | tr "\\n" " ")\necho "$line" >>"%s"\nexec %s "$@"\n' \
    "$tmp/git-runs" "$(command -v git)" >"$tmp/bin/git"
  chmod 755 "$tmp/bin/git"
  port=$(free_port)
  PATH="$tmp/bin:$PATH" DATA_DIR=$data PORT=$port SSH_DISABLED=1 RATE_LIMIT_DISABLED=1 \
    CI_DOCKER_SOCKET=$tmp/no-engine.sock \
    "$bin" >"$tmp/server.log" 2>&1 &
  pids+=($!)
  server_pid=$!
  wait_for "http://127.0.0.1:$port/health"
}

# A process that has just ended has a status without VmRSS, or none.
rss_of() { awk '/^VmRSS:/ { v = $2 } END { print v + 0 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# The resident memory of a process and of every process under it, in KiB.
resident_kb() {
  local total
  total=$(rss_of "$1")
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    total=$((total + $(resident_kb "$child")))
  done
  echo "$total"
}

# Samples the server's resident memory into $tmp/samples while $tmp/sampling is there.
sample() {
  while [ -e "$tmp/sampling" ]; do
    resident_kb "$server_pid" >>"$tmp/samples"
    sleep 0.05
  done
}

git_runs() { wc -l <"$tmp/git-runs"; }

# The git subcommands run since line $1 of the log, counted: "3 rev-parse, 2 for-each-ref".
git_runs_since() {
  tail -n +"$(($1 + 1))" "$tmp/git-runs" |
    awk '{ for (i = 1; i <= NF; i++) if ($i !~ /^-/ && $(i - 1) != "-C" && $(i - 1) != "-c") { print $i; break } }' |
    sort | uniq -c | sort -rn | awk '{ printf "%s%d %s", sep, $1, $2; sep = ", " }'
}


# Starts cgit behind fcgiwrap (8 workers) and nginx with the configuration lines given on
# standard input added to the page cache set-up; sets cgit_port once PROBE (a path) answers.
start_cgit() {
  local probe=$1
  mkdir -p "$tmp/cgit-cache"
  {
    echo "cache-root=$tmp/cgit-cache"
    echo "cache-size=1000"
    cat
  } >"$tmp/cgitrc"
  fcgiwrap -c 8 -s "unix:$tmp/fcgi.sock" &
  fcgi_pid=$!
  pids+=($!)
  for _ in $(seq 100); do [ -S "$tmp/fcgi.sock" ] && break; sleep 0.05; done
  chmod 777 "$tmp/fcgi.sock"
  cgit_port=$(free_port)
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
    listen 127.0.0.1:$cgit_port;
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
  wait_for "http://127.0.0.1:$cgit_port$probe"
}
