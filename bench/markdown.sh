#!/usr/bin/env bash
# Render's CPU time for texts a user may post, each one pattern repeated to 25, 50 and 100 KB
# (MAX_TEXT_BODY_BYTES): median of 5 and growth per doubling, with the allocator set up as the
# server sets it. No peer: the goals are absolute, every 100 KB text under 100 ms and no text
# growing more than 2.5x per doubling. The thread's CPU time includes the page faults of the
# memory a render takes, which on a virtual machine can outweigh the rendering itself.
set -euo pipefail
build=${1:-build}
bench=$build/bench/markdown_bench
[ -x "$bench" ] || cmake --build "$build" --target markdown_bench >/dev/null
echo "load $(cut -d' ' -f1 /proc/loadavg)"
"$bench"
