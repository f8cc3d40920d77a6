#!/usr/bin/env bash
# An image build's host side on a stand-in build VM (the real run-vm, a QEMU that copies a
# prepared 200 MB image): a 200 MB context from the step container into the build container
# and the 200 MB image out, through the runner, against the same moves made with
# `podman --url ... cp`. Prints both times, their ratio (goal at most 1.2) and the runner's
# peak RSS growth (goal under 32 MB).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/vq-bench-build-XXXXXX)
trap '"$root/scripts/ci-engine" stop "$dir/svc"; "$root/scripts/ci-engine" stop "$dir/images"; rm -rf "$dir"' EXIT

cmake --build "$build" --target ci_build_bench >/dev/null
bench=$(find "$build" -type f -name ci_build_bench -perm -u+x | head -1)

registry=$("$root/scripts/ci-engine" images "$dir/images")
"$root/scripts/ci-engine" start "$dir/svc" "$registry"
url=unix://$dir/svc/podman.sock
pod() { podman --url "$url" "$@"; }

# The stand-in build VM image, with its 200 MB image made inside it.
mkdir -p "$dir/standin"
cp "$root/vm/run-vm" "$root/tests/engine/standin/qemu" "$root/tests/engine/standin/limitless" \
  "$root/tests/engine/standin/Containerfile" "$dir/standin/"
echo kernel >"$dir/standin/vmlinuz"
echo ramdisk >"$dir/standin/initramfs.gz"
: >"$dir/standin/image.tar"
echo 'RUN head -c 200000000 /dev/urandom >/fixtures/image.tar' >>"$dir/standin/Containerfile"
standin=localhost/vq-bench-standin:1
pod build -q -t "$standin" "$dir/standin" >/dev/null

pod pull -q vq-test.invalid/busybox >/dev/null
pod run -d --name step --network host vq-test.invalid/busybox sleep infinity >/dev/null
pod exec step sh -c 'mkdir -p /src/ctx && head -c 200000000 /dev/urandom >/src/ctx/blob'

best() { sort -n | head -1; }
runner=() rss=()
for _ in 1 2 3; do
  read -r seconds growth bytes < <("$bench" "$dir/svc/podman.sock" step /src/ctx "$standin")
  [ "$bytes" -ge 200000000 ] || { echo "the image came out short: $bytes bytes" >&2; exit 1; }
  runner+=("$seconds") rss+=("$growth")
done

# The same moves by hand: create, context in, job in, start, wait, image out, remove.
mkdir -p "$dir/job/job/args" "$dir/job/job/secrets"
peer=()
for _ in 1 2 3; do
  start=$(date +%s.%N)
  pod create -q --name peer-build --device /dev/null:/dev/kvm "$standin" >/dev/null
  pod cp step:/src/ctx - | pod cp - peer-build:/in/context
  pod cp "$dir/job/job" peer-build:/in/
  pod start -a peer-build >/dev/null
  pod wait peer-build >/dev/null
  pod cp peer-build:/out/image.tar - >/dev/null
  pod rm -f peer-build >/dev/null
  peer+=("$(echo "$(date +%s.%N) - $start" | bc)")
done
r=$(printf '%s\n' "${runner[@]}" | best)
p=$(printf '%s\n' "${peer[@]}" | best)
g=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
printf 'build 200 MB context + 200 MB image  runner %.3f s   podman cp %.3f s   ratio %.2f   runner peak RSS growth %d KiB\n' \
  "$r" "$p" "$(echo "$r / $p" | bc -l)" "$g"
