#!/usr/bin/env bash
# skopeo copies of a 50 MB and a 500 MB image (one gzip layer of random bytes, kept as a dir:
# layout so nothing is recompressed) to and from this server and Debian's docker-registry on
# localhost, in the same run: times, their ratios, and this server's resident memory above
# idle during the 500 MB push. Each copy goes to freshly started servers on empty storage, so
# no blob is found already there and no cross-repository mount can stand in for an upload;
# this server has verified the credentials once before (the peer runs without any).
set -euo pipefail
build=${1:-build}
bin=$(realpath "$build/vellumquire")
runs=${BENCH_RUNS:-3}
fixtures=${BENCH_REGISTRY_FIXTURES:-/tmp/vq-bench-registry}
for tool in skopeo docker-registry curl python3 gzip tar; do
  command -v "$tool" >/dev/null || { echo "registry: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$bin" ] || { echo "registry: $bin is missing (build first)"; exit 1; }

source "$(dirname "$0")/registry_layout.bash"

tmp=$(mktemp -d)
cleanup() {
  stop_servers
  rm -rf "$tmp"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 400); do curl -s -o /dev/null "$1" && return; sleep 0.05; done; echo "registry: $1 never answered"; exit 1; }

vq_pid= peer_pid=
stop_servers() {
  for pid in $vq_pid $peer_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $vq_pid $peer_pid; do wait "$pid" 2>/dev/null || true; done
  vq_pid= peer_pid=
}
trap cleanup EXIT

# Both servers on empty storage; this one with the repository bench, public.
start_servers() {
  stop_servers
  rm -rf "$tmp/vq" "$tmp/peer" && mkdir -p "$tmp/vq/repos" "$tmp/peer"
  git init -q --bare "$tmp/vq/repos/bench.git"
  vq_port=$(free_port)
  DATA_DIR="$tmp/vq" ADMIN_PASSWORD="bench pass" "$bin" init >/dev/null
  DATA_DIR="$tmp/vq" PORT=$vq_port SSH_DISABLED=1 CI_DOCKER_SOCKET="$tmp/no-engine.sock" SCANNED_REPO_PRIVATE=0 RATE_LIMIT_DISABLED=1 \
    "$bin" >"$tmp/vq.log" 2>&1 &
  vq_pid=$!
  peer_port=$(free_port)
  cat >"$tmp/peer.yml" <<CONF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $tmp/peer
http:
  addr: 127.0.0.1:$peer_port
CONF
  docker-registry serve "$tmp/peer.yml" >"$tmp/peer.log" 2>&1 &
  peer_pid=$!
  wait_for "http://127.0.0.1:$vq_port/health"
  wait_for "http://127.0.0.1:$peer_port/v2/"
  # The first authenticated request derives the password hash once (Argon2id: 64 MiB and a
  # good part of a second); later ones are answered from the credential cache for five
  # minutes. The peer runs without authentication, so the copies are timed after it.
  curl -s -o /dev/null -u "admin:bench pass" "http://127.0.0.1:$vq_port/v2/"
}

now() { date +%s.%N; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Seconds of one skopeo copy.
copy() {
  local start=$(now)
  skopeo copy --quiet "$@" >/dev/null
  python3 -c "print(f'{$(now) - $start:.3f}')"
}

push_vq() { copy --dest-tls-verify=false --dest-creds "admin:bench pass" "dir:$1" "docker://127.0.0.1:$vq_port/bench:1"; }
push_peer() { copy --dest-tls-verify=false "dir:$1" "docker://127.0.0.1:$peer_port/bench:1"; }
pull_vq() { rm -rf "$tmp/out"; copy --src-tls-verify=false --src-creds "admin:bench pass" "docker://127.0.0.1:$vq_port/bench:1" "dir:$tmp/out"; }
pull_peer() { rm -rf "$tmp/out"; copy --src-tls-verify=false "docker://127.0.0.1:$peer_port/bench:1" "dir:$tmp/out"; }

best() { sort -n | head -1; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

for mb in 50 500; do
  image=$(layout "$mb")
  vq_push=() peer_push=() vq_pull=() peer_pull=()
  peak=0 idle=0
  for run in $(seq "$runs"); do
    start_servers
    if [ "$mb" = 500 ] && [ "$run" = 1 ]; then
      idle=$(rss_kb "$vq_pid")
      ( while kill -0 "$vq_pid" 2>/dev/null; do rss_kb "$vq_pid"; sleep 0.05; done ) >"$tmp/rss" 2>/dev/null &
      sampler=$!
      vq_push+=("$(push_vq "$image")")
      kill "$sampler" 2>/dev/null || true
      wait "$sampler" 2>/dev/null || true
      peak=$(sort -n "$tmp/rss" | tail -1)
    else
      vq_push+=("$(push_vq "$image")")
    fi
    peer_push+=("$(push_peer "$image")")
    vq_pull+=("$(pull_vq)")
    peer_pull+=("$(pull_peer)")
  done
  vp=$(printf '%s\n' "${vq_push[@]}" | best) pp=$(printf '%s\n' "${peer_push[@]}" | best)
  vl=$(printf '%s\n' "${vq_pull[@]}" | best) pl=$(printf '%s\n' "${peer_pull[@]}" | best)
  echo "${mb} MB push: vellumquire ${vp}s, docker-registry ${pp}s, ratio $(ratio "$vp" "$pp") (best of $runs)"
  echo "${mb} MB pull: vellumquire ${vl}s, docker-registry ${pl}s, ratio $(ratio "$vl" "$pl") (best of $runs)"
  if [ "$mb" = 500 ]; then
    echo "500 MB push: resident memory ${idle} kB idle, ${peak} kB at most, $(( (peak - idle) / 1024 )) MB above idle"
  fi
done
