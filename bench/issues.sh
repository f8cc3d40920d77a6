#!/usr/bin/env bash
# The issue list and issue pages over 100,000 issues (8 labels, 3 comments each; one issue with
# 500 comments and reactions), made by SQL in one transaction through the database handle.
# No peer exists, so each page is held against its floor: what it asks of the database (and,
# for the issue page, its 501 Markdown renders) run in-process through the same calls, median
# of $BENCH_FLOOR_RUNS. wrk at 1 and 8 connections on the static asset route (same process, same
# run), the first page of open issues and the 500-comment issue page: requests/s, p99 and the
# load average beside each, then the goals. Then issue 1 of 500 distinct comments viewed again
# and again (warm: its texts are kept rendered) beside its cold peer, a walk over issues 1 to 10
# of the same shape, more texts in all than the renderer keeps, so that each view renders its
# 503 texts.
set -euo pipefail
build=${1:-build}
bench=issues
runs=${BENCH_FLOOR_RUNS:-30}
. "$(dirname "$0")/lib/web.sh"
need_tools wrk curl python3 git
need_server
prog=$build/bench/issues_bench
[ -x "$prog" ] || { echo "$bench: $prog is missing (build first)"; exit 1; }

data=$tmp/data
mkdir -p "$data/repos"
# The pages look for the repository on disk; an empty one will do.
git init -q --bare "$data/repos/bench.git"
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null
started=$SECONDS
big=$("$prog" fixture "$data/vellumquire.db")
echo "  (fixture made in $((SECONDS - started)) s)" >&2
read -r list_floor issue_floor cache_entries cache_bytes < \
  <("$prog" floor "$data/vellumquire.db" "$runs")
floor_load=$(load1)
start_server "$data"

# name | path | floor in ms (none for the static route)
pages=(
  "static asset|/assets/css/main.css|"
  "open issues, page 1|/bench/issues|$list_floor"
  "issue, 500 comments|/bench/issues/$big|$issue_floor"
)
declare -A rps1 p991 rps8 p998 cpu1 cpu8
echo "issues over 100,000 issues, wrk ${duration}s, $(nproc) cores; floors (median of $runs, load $floor_load): list $list_floor ms, issue $issue_floor ms"
printf '  %-21s | %9s %9s %6s %6s | %9s %9s %6s %6s | %8s\n' page "1c req/s" p99 load "cpu ms" \
  "8c req/s" p99 load "cpu ms" "floor ms"
for entry in "${pages[@]}"; do
  IFS='|' read -r name path floor <<<"$entry"
  curl -sf -o /dev/null "http://127.0.0.1:$port$path" || { echo "  $path does not answer"; exit 1; }
  connections=1 cpu_of=$server_pid run_wrk "http://127.0.0.1:$port$path"
  rps1[$name]=$rps p991[$name]=$p99 l1=$(load1) c1=$cpu_ms cpu1[$name]=$cpu_ms
  connections=8 cpu_of=$server_pid run_wrk "http://127.0.0.1:$port$path"
  rps8[$name]=$rps p998[$name]=$p99 l8=$(load1) c8=$cpu_ms cpu8[$name]=$cpu_ms
  printf '  %-21s | %9.0f %9s %6s %6s | %9.0f %9s %6s %6s | %8s\n' "$name" "${rps1[$name]}" \
    "${p991[$name]}" "$l1" "$c1" "${rps8[$name]}" "${p998[$name]}" "$l8" "$c8" "${floor:--}"
done
echo "  (cpu ms: the server's CPU time a request)"

cat >"$tmp/walk.lua" <<'LUA'
local n = 0
request = function()
  n = n % 10 + 1
  return wrk.format(nil, "/bench/issues/" .. n)
end
LUA
connections=8 cpu_of=$server_pid run_wrk "http://127.0.0.1:$port/bench/issues/1"
warm_rps=$rps warm_p99=$p99 warm_load=$(load1) warm_cpu=$cpu_ms
connections=8 cpu_of=$server_pid run_wrk "http://127.0.0.1:$port/bench/issues/1" -s "$tmp/walk.lua"
cold_rps=$rps cold_p99=$p99 cold_load=$(load1) cold_cpu=$cpu_ms
for row in "warm issue 1|$warm_rps|$warm_p99|$warm_load|$warm_cpu" \
  "cold walk, issues 1-10|$cold_rps|$cold_p99|$cold_load|$cold_cpu"; do
  IFS='|' read -r name r p l c <<<"$row"
  printf '  %-21s | %9s %9s %6s %6s | %9.0f %9s %6s %6s | %8s\n' "$name" - - - - "$r" "$p" "$l" \
    "$c" -
done
awk -v w="$warm_rps" -v c="$cold_rps" -v wp="$warm_p99" -v cp="$cold_p99" \
  -v n="$cache_entries" -v b="$cache_bytes" 'BEGIN {
  printf "  issue warm/cold at 8 connections: %.1fx (p99 %s warm, %s cold; goal at least 3x: %s)\n",
    w / c, wp, cp, (w / c >= 3 ? "met" : "missed")
  printf "  text cache after the big issue and the walk once: %d entries, %.1f MB of HTML\n",
    n, b / 1048576 }'

list="open issues, page 1" issue="issue, 500 comments"
awk -v p99="$(to_ms "${p991[$list]}")" -v r8="${rps8[$list]}" -v f="$list_floor" \
  -v ip99="$(to_ms "${p991[$issue]}")" -v iflo="$issue_floor" -v i1="${rps1[$issue]}" \
  -v i8="${rps8[$issue]}" -v s8="${rps8[static asset]}" -v lc1="${cpu1[$list]}" \
  -v lc8="${cpu8[$list]}" -v ic1="${cpu1[$issue]}" -v ic8="${cpu8[$issue]}" 'BEGIN {
  printf "  list: p99 at 1 connection %.2f ms (goal under 20 ms: %s)\n", p99, (p99 < 20 ? "met" : "missed")
  printf "  list: 8-connection throughput %.0f req/s = %.2f of 1/floor %.0f req/s (goal 0.80: %s)\n",
    r8, r8 * f / 1000, 1000 / f, (r8 * f / 1000 >= 0.8 ? "met" : "missed")
  printf "  issue: p99 at 1 connection %.2f ms = %.2fx its floor (goal at most 1.5x: %s)\n",
    ip99, ip99 / iflo, (ip99 / iflo <= 1.5 ? "met" : "missed")
  printf "  issue: 8 connections %.0f req/s = %.2fx 1 connection (goal at least 1.5x: %s)\n",
    i8, i8 / i1, (i8 / i1 >= 1.5 ? "met" : "missed")
  printf "  list/static at 8 connections: %.4f (no goal)\n", r8 / s8
  printf "  CPU a request over the floor (less disturbed by other load): list %.2fx at 1 connection, %.2fx at 8; issue %.2fx, %.2fx\n",
    lc1 / f, lc8 / f, ic1 / iflo, ic8 / iflo }'
