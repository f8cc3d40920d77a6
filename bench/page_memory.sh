#!/usr/bin/env bash
# What bursts of costly pages cost the server's memory, and what it keeps after: an issue of
# 12,959 ordinary comments viewed by 200 connections at once (wrk, $BENCH_SECONDS), three
# clients ($LARGE_CLIENTS) walking four pages each of an issue of 1,000 comments of 98 KB of
# "*a" at once, and four clients viewing four 10 MiB Markdown files of "*a" in paragraphs at
# once. The server's resident memory (children included) is sampled every 50 ms: its peak in
# each burst, and what it holds 5 s after each. No peer: the goals are absolute, the peak under
# 600 MB and what is held after a burst within 100 MB of what the server held before the first.
set -euo pipefail
build=${1:-build}
bench=page_memory
. "$(dirname "$0")/lib/web.sh"
need_tools wrk curl sqlite3 git
need_server

data=$tmp/data
mkdir -p "$data/repos"
git init -q --bare "$data/repos/bench.git"
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null
sqlite3 "$data/vellumquire.db" <<'SQL'
INSERT INTO repositories (name, is_private, default_branch, created_at, issue_seq)
  VALUES ('bench', 0, 'main', '2026-01-01T00:00:00.000Z', 2);
INSERT INTO issues (repo_id, number, title, body, created_at, updated_at)
  SELECT id, n, 'Issue ' || n, 'The **description**.', '2026-01-01T00:00:00.000Z',
    '2026-01-01T00:00:00.000Z' FROM repositories, (SELECT 1 AS n UNION SELECT 2);
INSERT INTO issue_comments (issue_id, body, created_at)
  WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 12959)
  SELECT issues.id, 'Comment ' || j || ': the **retry** in `multi.c` does not help, see ' ||
    'https://example.com/issue/' || j || ' and ~~the old note~~.' || char(10) || char(10) ||
    '- first' || char(10) || '- second',
    strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-02', '+' || j || ' minutes')
  FROM issues, k WHERE issues.number = 1;
INSERT INTO issue_comments (issue_id, body, created_at)
  WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 1000)
  SELECT issues.id, j || ' ' || substr(replace(hex(zeroblob(49000)), '00', '*a'), 1,
    98000 - length(j) - 1), strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-02', '+' || j || ' minutes')
  FROM issues, k WHERE issues.number = 2;
SQL

work=$tmp/work
git init -q --initial-branch=main "$work"
for i in 0 1 2 3; do
  python3 -c "import sys; p = ('*a' * 1000 + '\n\n'); sys.stdout.write('$i ' + p * (10485000 // len(p)))" \
    >"$work/big$i.md"
done
git -C "$work" add -A
git -C "$work" -c user.name=b -c user.email=b@example.com commit -q -m big
git clone -q --bare "$work" "$data/repos/files.git"
sqlite3 "$data/vellumquire.db" "INSERT INTO repositories (name, is_private, default_branch, \
  created_at) VALUES ('files', 0, 'main', '2026-01-01T00:00:00.000Z')"

# Runs the burst given as a command with sampling around it; prints peak and held-after in MB.
burst() {
  # Made here, not in the sampler: a burst that ends before the sampler starts must still stop it.
  : >"$tmp/samples"
  touch "$tmp/sampling"
  sample &
  local sampler=$!
  "$@"
  rm -f "$tmp/sampling"
  wait "$sampler"
  local peak
  peak=$(sort -n "$tmp/samples" | tail -1)
  sleep 5
  echo "$((peak / 1024)) $(($(resident_kb "$server_pid") / 1024))"
}

ordinary() {
  wrk -t4 -c200 -d"${duration}s" "http://127.0.0.1:$port/bench/issues/1" >"$tmp/wrk.out"
}

large() {
  local walkers=()
  for _ in $(seq "${LARGE_CLIENTS:-3}"); do
    (
      path=/bench/issues/2
      for _ in 1 2 3 4; do
        page=$(curl -sf "http://127.0.0.1:$port$path")
        path=$(printf '%s' "$page" | grep -o 'id="earlier-comments">[^<]*<a href="[^"#]*' |
          sed 's/.*href="//')
        [ -n "$path" ] || break
      done
    ) &
    walkers+=($!)
  done
  wait "${walkers[@]}"
}

files() {
  local viewers=()
  for i in 0 1 2 3; do
    curl -sf -o /dev/null "http://127.0.0.1:$port/files/blob/main/big$i.md" &
    viewers+=($!)
  done
  wait "${viewers[@]}"
}

start_server "$data"
idle=$(($(resident_kb "$server_pid") / 1024))
read -r ordinary_peak ordinary_after < <(burst ordinary)
read -r large_peak large_after < <(burst large)
read -r files_peak files_after < <(burst files)
load=$(load1)
echo "issue pages, load $load: idle $idle MB"
printf '  %-44s %9s %13s\n' burst "peak MB" "held after MB"
rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.out")
printf '  %-44s %9s %13s %8.0f req/s\n' "12,959 ordinary comments, 200 connections" \
  "$ordinary_peak" "$ordinary_after" "$rps"
printf '  %-44s %9s %13s\n' "1,000 comments of 98 KB, ${LARGE_CLIENTS:-3} clients x 4 pages" \
  "$large_peak" "$large_after"
printf '  %-44s %9s %13s\n' "four 10 MiB Markdown files at once" "$files_peak" "$files_after"
awk -v op="$ordinary_peak" -v lp="$large_peak" -v fp="$files_peak" -v oa="$ordinary_after" \
  -v la="$large_after" -v fa="$files_after" -v i="$idle" 'BEGIN {
  peak = op > lp ? op : lp; peak = peak > fp ? peak : fp
  held = oa > la ? oa : la; held = (held > fa ? held : fa) - i
  printf "  goals: peak under 600 MB (%d: %s); held after within 100 MB of idle (%+d: %s)\n",
    peak, (peak < 600 ? "met" : "missed"), held, (held <= 100 ? "met" : "missed") }'
