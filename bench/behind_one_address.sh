#!/usr/bin/env bash
# Many users behind one address (a NAT, or one proxy): 200 keep-alive connections from
# 127.0.0.1 ask in turn for a repository's home, a directory of 300 files, a 1.2 MB commit page
# and the issue list, for $BENCH_SECONDS (default 20). Prints requests a second, p50 and p99,
# answers other than 2xx and requests wrk gave up on after 10 s. The one address shares one
# account of what the server holds for it, so this is where that account's bound shows. No
# peer: the goals are absolute, p99 under 1 s and no timeouts, no 503.
set -euo pipefail
build=${1:-build}
bench=behind_one_address
. "$(dirname "$0")/lib/web.sh"
duration=${BENCH_SECONDS:-20}
need_tools curl sqlite3 git python3 wrk
need_server

data=$tmp/data
mkdir -p "$data/repos"
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null

# "big": a commit adding a/ of 300 files of 80 lines, then one adding b/ of 110 (its page
# about 1.2 MB), made by fast-import.
git init -q --bare --initial-branch=main "$data/repos/big.git"
python3 - <<'PY' | git -C "$data/repos/big.git" fast-import --quiet
import sys
out = sys.stdout
for d, files in (("a", 300), ("b", 110)):
    out.write(f"commit refs/heads/main\ncommitter A <a@example.com> 1700000000 +0000\n"
              "data 6\nfiles\n")
    for f in range(files):
        content = "".join(f"line {l:04} of file {f:03}: the words that fill a row\n"
                          for l in range(80))
        out.write(f"M 100644 inline {d}/f{f:03}.txt\ndata {len(content)}\n{content}\n")
    out.write("\n")
PY
commit=$(git -C "$data/repos/big.git" rev-parse main)
sqlite3 "$data/vellumquire.db" <<'SQL'
INSERT INTO repositories (name, is_private, default_branch, created_at, issue_seq)
  VALUES ('big', 0, 'main', '2026-01-01T00:00:00.000Z', 30);
WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 30)
INSERT INTO issues (repo_id, number, title, body, created_at, updated_at)
  SELECT repositories.id, n, 'Issue number ' || n || ' of the list', 'The description.',
    '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z' FROM repositories, k;
SQL

start_server "$data"
site=http://127.0.0.1:$port
paths=(/big /big/tree/main/a "/big/commit/$commit" /big/issues)
sizes=()
for path in "${paths[@]}"; do
  code=$(curl -s -o "$tmp/page" -w '%{http_code}' "$site$path")
  [ "$code" = 200 ] || { echo "$bench: $path answered $code"; exit 1; }
  sizes+=("$path $(($(wc -c <"$tmp/page") / 1024)) KB")
done

{
  echo 'local paths = {'
  for path in "${paths[@]}"; do echo "  \"$path\","; done
  echo '}'
  cat <<'LUA'
local i = 0
request = function()
  i = i + 1
  return wrk.format("GET", paths[i % #paths + 1])
end
LUA
} >"$tmp/rotate.lua"

echo "behind one address, $(nproc) cores, load $(load1): $(IFS=,; echo "${sizes[*]}")"
wrk -t4 -c200 -d"${duration}s" --timeout 10s --latency -s "$tmp/rotate.lua" "$site" \
  >"$tmp/wrk.out"
awk -v load="$(load1)" '
  /^Requests\/sec:/ { rps = $2 }
  $1 == "50%" { p50 = $2 }
  $1 == "99%" { p99 = $2 }
  /Non-2xx/ { other = $NF }
  /Socket errors/ { for (i = 1; i <= NF; i++) if ($i == "timeout") timeouts = $(i + 1) }
  END {
    printf "  200 connections: %s req/s, p50 %s, p99 %s, %d not 2xx, %d timeouts (load %s)\n",
      rps, p50, p99, other, timeouts, load
  }' "$tmp/wrk.out"
echo "  503 answers in the server log: $(grep -c ' 503 ' "$tmp/server.log" || true)"
echo "  goals: p99 under 1 s, no timeouts, every answer 2xx"
