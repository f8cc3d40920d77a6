#!/usr/bin/env bash
# The administrator's sign-ins during the sign-in floods of the flood table (form, git and
# registry Basic, each from a new address), on two cores, with the server's clock reading a
# minute (as on a machine just booted) and reading days: the median and the worst per row, in
# ms. VQ_BENCH_BINARY runs another build of the server in its place (copied over the build's
# for the run and put back after), for a before-and-after.
set -euo pipefail
build=${1:-build}
tests=$build/test_e2e
[ -x "$tests" ] || { echo "sign_in_floods: $tests is missing (build first)"; exit 1; }
command -v taskset >/dev/null || { echo "sign_in_floods: taskset is missing"; exit 1; }
rows=${BENCH_ROWS:-WrongGuesses RightSignInsOneNetwork RightSignInsNewNetworks TypoFlood RotatingOne24 RotatingOne48 Ipv6Slash48 Proxied}
out=$(mktemp)
saved=
restore() {
  [ -n "$saved" ] && mv -f "$saved" "$build/vellumquire"
  rm -f "$out"
}
trap restore EXIT
if [ -n "${VQ_BENCH_BINARY:-}" ]; then
  saved=$build/vellumquire.bench-saved
  cp -p "$build/vellumquire" "$saved"
  cp -f "$VQ_BENCH_BINARY" "$build/vellumquire"
fi
printf '%-26s %-10s %8s %8s %6s\n' row clock median worst probes
for row in $rows; do
  for clock in MinuteOld DaysOld; do
    taskset -c 0,1 "$tests" --gtest_filter="Rows/FloodShapes.*/$row$clock" >"$out" 2>&1 || true
    grep -oE '(sign-in|git|registry|then) [0-9]{3},? +[0-9]+ ms' "$out" |
      awk '{ print $(NF-1) }' | sort -n |
      awk -v row="$row" -v clock="$clock" '{ v[NR] = $1 } END {
        if (NR == 0) { printf "%-26s %-10s %8s %8s %6d\n", row, clock, "-", "-", 0; exit }
        printf "%-26s %-10s %8d %8d %6d\n", row, clock, v[int((NR + 1) / 2)], v[NR], NR }'
  done
done
