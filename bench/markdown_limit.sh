#!/usr/bin/env bash
# Render of 10 MiB Markdown files (MAX_RENDER_BYTES): the shapes that are quadratic in naive
# parsers or cost a node per byte or two (emphasis runs, "[" and ">" runs, backtick runs, link
# brackets, addresses, lists, tables), beside an ordinary README-like document of the same
# size; and smaller documents of the dearest shapes that fill the parse budget and still render
# in full, the most one render may cost. Wall and CPU time, peak
# memory and the HTML of each, every row in a process of its own; whether it rendered or shows
# as text under the notice. Goal as a ratio: every shape within 3x the ordinary document's CPU
# time and peak memory.
set -euo pipefail
build=${1:-build}
bench=$build/bench/markdown_limit_bench
[ -x "$bench" ] || cmake --build "$build" --target markdown_limit_bench >/dev/null
echo "load $(cut -d' ' -f1 /proc/loadavg)"
"$bench"
