#!/usr/bin/env bash
# The administrator's sign-in and a visitor's page under each flood shape of the flood tests,
# against the same requests on the idle server (goal: at most 5x and under a second), and a
# clone beside each hostile fetch shape of the hostile-fetch tests, against the same clone
# alone (goal: within 2x); each line beside its peer in the same run, with the load average.
set -euo pipefail
build=${1:-build}
prog=$build/bench/shapes_bench
[ -x "$prog" ] || { echo "shapes: $prog is missing (build first)"; exit 1; }
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$prog" --gtest_brief=1
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
