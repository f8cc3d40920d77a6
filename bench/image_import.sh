#!/usr/bin/env bash
# The import of a CI-built image against a push of the same image: the 500 MB image of the
# registry benchmark, its `dir:` layout packed as the build VM packs it (tar -C dir -cf x ./),
# imported from disk by image_import_bench into a fresh data directory, and the same layout
# copied by skopeo into Debian's docker-registry on localhost, in the same run. Prints both
# times, their ratio, and the bench program's peak resident memory before and after the import.
set -euo pipefail
build=${1:-build}
bench=$(realpath "$build/bench/image_import_bench")
runs=${BENCH_RUNS:-3}
fixtures=${BENCH_REGISTRY_FIXTURES:-/tmp/vq-bench-registry}
for tool in skopeo docker-registry curl python3 gzip tar; do
  command -v "$tool" >/dev/null || { echo "image_import: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$bench" ] || { echo "image_import: $bench is missing (build first)"; exit 1; }

source "$(dirname "$0")/registry_layout.bash"

tmp=$(mktemp -d)
peer_pid=
cleanup() {
  [ -n "$peer_pid" ] && { kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 400); do curl -s -o /dev/null "$1" && return; sleep 0.05; done; echo "image_import: $1 never answered"; exit 1; }
now() { date +%s.%N; }

image=$(layout 500)
archive=$tmp/image.tar
tar -C "$image" -cf "$archive" ./

imports=() pushes=() before=0 peak=0
for run in $(seq "$runs"); do
  rm -rf "$tmp/vq" "$tmp/peer" && mkdir -p "$tmp/peer"
  read -r took before_kb peak_kb _ < <("$bench" "$tmp/vq" "$archive")
  imports+=("$took")
  [ "$peak_kb" -gt "$peak" ] && peak=$peak_kb before=$before_kb

  port=$(free_port)
  cat >"$tmp/peer.yml" <<CONF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $tmp/peer
http:
  addr: 127.0.0.1:$port
CONF
  docker-registry serve "$tmp/peer.yml" >"$tmp/peer.log" 2>&1 &
  peer_pid=$!
  wait_for "http://127.0.0.1:$port/v2/"
  start=$(now)
  skopeo copy --quiet --dest-tls-verify=false "dir:$image" "docker://127.0.0.1:$port/bench:1" >/dev/null
  pushes+=("$(python3 -c "print(f'{$(now) - $start:.3f}')")")
  kill "$peer_pid" && wait "$peer_pid" 2>/dev/null || true
  peer_pid=
done
best() { printf '%s\n' "$@" | sort -n | head -1; }
vi=$(best "${imports[@]}") pp=$(best "${pushes[@]}")
echo "500 MB image: import ${vi}s, skopeo copy to docker-registry ${pp}s, ratio $(python3 -c "print(f'{$vi / $pp:.2f}')") (best of $runs)"
echo "500 MB import: peak resident memory ${before} kB before, ${peak} kB after, $(( (peak - before) / 1024 )) MB more"
