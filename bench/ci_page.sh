#!/usr/bin/env bash
# The CI run page of a finished run of 50 steps of 2 MiB of log (100 MiB) beside one of 50 steps
# of 20 KiB (1 MiB), and a running run of the large size (its last step running) beside the
# finished one, made by SQL before the server starts. wrk at 1 and 8 connections on each page:
# requests/s, p99 and the server's processor time a request, then the ratios (goal: the large
# run's page at most twice the small one's). Then twelve connections reloading the large run's
# page while the issue list and the administrator's sign-in are timed, five of each.
set -euo pipefail
build=${1:-build}
bench=ci_page
. "$(dirname "$0")/lib/web.sh"
need_tools wrk curl python3 sqlite3 git
need_server

data=$tmp/data
mkdir -p "$data/repos"
git init -q --bare "$data/repos/app.git"
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null
# Logs of 32-byte lines; each step's text its own.
sqlite3 "$data/vellumquire.db" <<'SQL'
INSERT INTO repositories (name, is_private, created_at) VALUES ('app', 0, '2026-01-01T00:00:00.000Z');
INSERT INTO ci_runs (repo_id, trigger_source, status, repo_run_id, started_at, finished_at)
  VALUES (1, 'push', 'success', 1, '2026-01-01T00:00:00.000Z', '2026-01-01T01:00:00.000Z'),
         (1, 'push', 'success', 2, '2026-01-01T00:00:00.000Z', '2026-01-01T01:00:00.000Z'),
         (1, 'push', 'running', 3, '2026-01-01T00:00:00.000Z', NULL);
CREATE TEMP TABLE shapes (run INTEGER, bytes INTEGER);
INSERT INTO shapes VALUES (1, 2097152), (2, 20480), (3, 2097152);
WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 50),
logs(run, j, log) AS (
  SELECT run, j, substr(printf('%08d', run * 100 + j) ||
                        replace(hex(zeroblob(bytes / 32)), '00', ' output of the step, line .... ' || char(10)),
                        1, bytes)
  FROM shapes, k)
INSERT INTO ci_steps (run_id, name, status, started_at, finished_at, log_size, log)
  SELECT run, 'step ' || j, CASE WHEN run = 3 AND j = 50 THEN 'running' ELSE 'success' END,
         '2026-01-01T00:00:00.000Z',
         CASE WHEN run = 3 AND j = 50 THEN NULL ELSE '2026-01-01T00:01:00.000Z' END,
         length(CAST(log AS BLOB)), log
  FROM logs;
SQL
start_server "$data"

# name | path
pages=(
  "finished, 100 MiB of logs|/app/ci/1"
  "finished, 1 MiB of logs|/app/ci/2"
  "running, 100 MiB of logs|/app/ci/3?refresh=off"
)
declare -A cpu1 cpu8 rps8 kb
echo "CI run pages, wrk ${duration}s, $(nproc) cores"
printf '  %-26s | %9s %9s %6s %6s | %9s %9s %6s %6s | %8s\n' page "1c req/s" p99 load "cpu ms" \
  "8c req/s" p99 load "cpu ms" "page KB"
for entry in "${pages[@]}"; do
  IFS='|' read -r name path <<<"$entry"
  size=$(curl -sf "http://127.0.0.1:$port$path" | wc -c) || { echo "  $path does not answer"; exit 1; }
  connections=1 cpu_of=$server_pid run_wrk "http://127.0.0.1:$port$path"
  r1=$rps p1=$p99 l1=$(load1) cpu1[$name]=$cpu_ms
  connections=8 cpu_of=$server_pid run_wrk "http://127.0.0.1:$port$path"
  rps8[$name]=$rps l8=$(load1) cpu8[$name]=$cpu_ms
  kb[$name]=$((size / 1024))
  printf '  %-26s | %9.0f %9s %6s %6s | %9.0f %9s %6s %6s | %8d\n' "$name" "$r1" "$p1" "$l1" \
    "${cpu1[$name]}" "$rps" "$p99" "$l8" "$cpu_ms" "${kb[$name]}"
done
echo "  (cpu ms: the server's processor time a request)"
# The page of the large run shows 4 MiB of its logs, the small one's all of its 1 MiB: the
# ratio is given per view and per kilobyte of page too.
awk -v large="${cpu8["finished, 100 MiB of logs"]}" -v small="${cpu8["finished, 1 MiB of logs"]}" \
  -v running="${cpu8["running, 100 MiB of logs"]}" -v largeKB="${kb["finished, 100 MiB of logs"]}" \
  -v smallKB="${kb["finished, 1 MiB of logs"]}" 'BEGIN {
  printf "  100 MiB beside 1 MiB, processor time a view: %.2fx (goal at most 2x: %s), a KB of page: %.2fx\n",
    large / small, (large / small <= 2 ? "met" : "missed"), (large / largeKB) / (small / smallKB)
  printf "  running beside finished, 100 MiB each: %.2fx\n", running / large }'

# Twelve visitors reloading the large run's page; meanwhile the issue list and the sign-in.
wrk -t4 -c12 -d"$((duration + 5))s" "http://127.0.0.1:$port/app/ci/1" >/dev/null &
loader=$!
pids+=($loader)
sleep 2
others=()
for _ in 1 2 3 4 5; do
  others+=("$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/app/issues")")
  others+=("$(curl -s -o /dev/null -w '%{time_total}' -H "Origin: http://127.0.0.1:$port" \
    --data-urlencode username=admin --data-urlencode password=bench "http://127.0.0.1:$port/login")")
done
wait "$loader" || true
printf '  while 12 connections reload the 100 MiB run: /app/issues and sign-in took %s s (load %s)\n' \
  "$(printf '%s\n' "${others[@]}" | sort -n | awk '{a[NR] = $1} END {printf "%.3f to %.3f", a[1], a[NR]}')" \
  "$(load1)"
