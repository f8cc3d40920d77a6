#!/usr/bin/env bash
# Render's CPU time for texts a user may post, each one pattern repeated to 25, 50 and 100 KB
# (MAX_TEXT_BODY_BYTES): median of 5 and growth per doubling. No peer: the goals are absolute,
# every 100 KB text under 100 ms and no text growing more than 2.5x per doubling. The thread's
# CPU time includes the page faults of memory the allocator took from the system and gave back,
# which on a virtual machine can outweigh the rendering itself; the second run keeps the
# allocator from giving memory back, so it shows the rendering's own cost.
set -euo pipefail
build=${1:-build}
bench=$build/bench/markdown_bench
[ -x "$bench" ] || cmake --build "$build" --target markdown_bench >/dev/null
echo "default allocator (load $(cut -d' ' -f1 /proc/loadavg)):"
"$bench" || true
echo "allocator keeping its memory (load $(cut -d' ' -f1 /proc/loadavg)):"
GLIBC_TUNABLES=glibc.malloc.trim_threshold=2000000000:glibc.malloc.mmap_threshold=1000000000 \
  "$bench"
