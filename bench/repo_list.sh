#!/usr/bin/env bash
# The front page over 1000 repositories (copies of one small one; half private, ten pinned):
# this server anonymous, as the administrator, with a search and on a late page, against
# cgit's index page over the same directory behind nginx + fcgiwrap with its page cache on.
# Also counts the git processes this server starts meanwhile (none expected).
set -euo pipefail
build=${1:-build}
bench=repo_list
repos=1000
. "$(dirname "$0")/lib/web.sh"
need_tools wrk nginx fcgiwrap git sqlite3 curl python3
[ -x "$cgit" ] || { echo "repo_list: $cgit is missing (scripts/install-deps)"; exit 1; }
need_server

# One small repository, copied.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench \
  GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
data=$tmp/data
mkdir -p "$data/repos" "$tmp/work"
git init -q --initial-branch=main "$tmp/work"
echo "# small" >"$tmp/work/README.md"
git -C "$tmp/work" add . && git -C "$tmp/work" commit -qm "first"
git clone -q --bare "$tmp/work" "$tmp/seed.git"

# This server, counting its git runs.
DATA_DIR=$data ADMIN_PASSWORD=benchpass "$bin" init >/dev/null 2>&1
start_server "$data"
# The repositories and their rows are added while it runs: registering what start-up finds
# on disk would run git for each of them first.
{
  echo "BEGIN;"
  for i in $(seq -w 0 $((repos - 1))); do
    cp -r "$tmp/seed.git" "$data/repos/repo$i.git"
    n=$((10#$i))
    echo "INSERT INTO repositories (name, description, is_private, is_pinned, default_branch,
      created_at) VALUES ('repo$i', 'copy $i of a small repository', $((n % 2)),
      $((n % 100 == 0)), 'main', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-$n minutes'));"
  done
  echo "COMMIT;"
} >"$tmp/rows.sql"
sqlite3 -cmd ".timeout 5000" "$data/vellumquire.db" <"$tmp/rows.sql"
session=$(curl -s -o /dev/null -D - --data-raw "username=admin&password=benchpass" \
  "http://127.0.0.1:$port/login" | awk -F'[=;]' 'tolower($1) == "set-cookie: session" {print $2}')
[ -n "$session" ] || { echo "repo_list: the administrator could not sign in"; exit 1; }
runs_before=$(git_runs)

ours=()
run_wrk "http://127.0.0.1:$port/"; ours+=("$rps $p99 $(load1)")
run_wrk "http://127.0.0.1:$port/" -H "Cookie: session=$session"; ours+=("$rps $p99 $(load1)")
run_wrk "http://127.0.0.1:$port/?q=repo05"; ours+=("$rps $p99 $(load1)")
run_wrk "http://127.0.0.1:$port/?page=24"; ours+=("$rps $p99 $(load1)")
runs_after=$(git_runs)

# cgit over the same directory, as sites run it.
started=$SECONDS
start_cgit / <<CONF
max-repo-count=20
enable-index-owner=0
scan-path=$data/repos
CONF
echo "  (cgit's first index page took $((SECONDS - started)) s)" >&2
theirs=()
run_wrk "http://127.0.0.1:$cgit_port/"; theirs+=("$rps $p99 $(load1)")
theirs+=("${theirs[0]}")
run_wrk "http://127.0.0.1:$cgit_port/?q=repo05"; theirs+=("$rps $p99 $(load1)")
run_wrk "http://127.0.0.1:$cgit_port/?ofs=480"; theirs+=("$rps $p99 $(load1)")

echo "front page over $repos repositories, wrk -t4 -c8 ${duration}s, $(nproc) cores"
names=("anonymous" "administrator" "search" "late page")
for i in 0 1 2 3; do
  read -r a ap al <<<"${ours[$i]}"
  read -r b bp bl <<<"${theirs[$i]}"
  awk -v n="${names[$i]}" -v a="$a" -v ap="$ap" -v b="$b" -v bp="$bp" -v al="$al" -v bl="$bl" 'BEGIN {
    printf "  %-14s vellumquire %9.0f req/s p99 %-8s (load %s)  cgit %8.0f req/s p99 %-8s (load %s)  ratio %6.1fx\n",
      n, a, ap, al, b, bp, bl, a / b }'
done
echo "  (cgit has no administrator view: its index page stands in)"
echo "  git processes started by this server while serving the list: $((runs_after - runs_before))"
