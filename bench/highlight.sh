#!/usr/bin/env bash
# The highlighter's line table of a 5,000-line C++ file against the tokeniser alone, and the
# oversized Markdown and script inputs at 100,000 bytes (MAX_TEXT_BODY_BYTES): CPU time, first
# call and warm, and peak memory, each in a process of its own. Goals: warm table under 50 ms;
# each oversized input under 100 ms and 100 MB.
set -euo pipefail
build=${1:-build}
bench=$build/bench/highlight_bench
[ -x "$bench" ] || cmake --build "$build" --target highlight_bench >/dev/null
"$bench" table
for input in $("$bench" list); do
  "$bench" input "$input"
done
