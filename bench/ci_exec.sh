#!/usr/bin/env bash
# 100 MB of command output through the runner's exec and through `podman --url ... exec` on
# the same container of a private podman service, both to nowhere. Prints both times, their
# ratio (goal at most 1.0) and the runner's peak RSS growth (goal under 8 MB).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/vq-bench-ci-XXXXXX)
trap '"$root/scripts/ci-engine" stop "$dir/svc"; "$root/scripts/ci-engine" stop "$dir/images"; rm -rf "$dir"' EXIT

cmake --build "$build" --target ci_exec_bench >/dev/null
bench=$(find "$build" -type f -name ci_exec_bench -perm -u+x | head -1)

registry=$("$root/scripts/ci-engine" images "$dir/images")
"$root/scripts/ci-engine" start "$dir/svc" "$registry"
url=unix://$dir/svc/podman.sock
podman --url "$url" pull -q vq-test.invalid/busybox >/dev/null
podman --url "$url" run -d --name bench --network host vq-test.invalid/busybox sleep infinity >/dev/null

command='head -c 100000000 /dev/zero'
best() { sort -n | head -1; }
runner=() rss=()
for _ in 1 2 3; do
  read -r seconds growth < <("$bench" "$dir/svc/podman.sock" bench "$command")
  runner+=("$seconds") rss+=("$growth")
done
peer=()
for _ in 1 2 3; do
  start=$(date +%s.%N)
  podman --url "$url" exec bench sh -c "$command" >/dev/null
  peer+=("$(echo "$(date +%s.%N) - $start" | bc)")
done
r=$(printf '%s\n' "${runner[@]}" | best)
p=$(printf '%s\n' "${peer[@]}" | best)
g=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
printf 'exec 100 MB  runner %.3f s   podman exec %.3f s   ratio %.2f   runner peak RSS growth %d KiB\n' \
  "$r" "$p" "$(echo "$r / $p" | bc -l)" "$g"
