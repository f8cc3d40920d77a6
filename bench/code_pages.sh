#!/usr/bin/env bash
# The code pages on a repository of realistic shape (about 37,000 commits over 3,000 files in
# a curl-like tree, each changing a few files by a few dozen lines; made once by git
# fast-import and kept in $BENCH_CODE_FIXTURES): log, commit, root tree and the blob page of a
# 3,000-line C file, this server against cgit behind nginx + fcgiwrap with its page cache on
# (cache-size=1000) in the same run, page by page; then a log page of 20 commits signed with
# the server's key against the unsigned one; the branch list of a second repository on the same
# objects with 1,000 branches at the newest 1,000 commits of main (this server's first page of
# 30 against cgit's page of all branches). wrk 4 threads, 8 connections, one URL a page, each
# run started 25 s after the page's first view so that its cached refs expire during it.
# Prints requests/s, p99, the load average beside each, the ratios, and the git processes this
# server starts for a page cold (its first view) and warm (during the whole wrk run). Before
# them, a 100,000-entry directory's page against a 1,000-entry one's, cold and warm. Last, the
# time and git processes of one file save through the edit page.
set -euo pipefail
build=${1:-build}
bench=code_pages
commits=${BENCH_CODE_COMMITS:-37000}
fixtures=${BENCH_CODE_FIXTURES:-/tmp/vq-bench-code}
expiry_wait=${BENCH_EXPIRY_WAIT:-25}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/web.sh"
need_tools wrk nginx fcgiwrap git sqlite3 curl python3 ssh-keygen
[ -x "$cgit" ] || { echo "$bench: $cgit is missing (scripts/install-deps)"; exit 1; }
need_server
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1

# The repository, made once per generator and size; the commit-graph file is what gc leaves.
gen=$here/lib/code_repo.py
seed=$fixtures/$(sha1sum "$gen" | cut -c1-12)-$commits.git
if [ ! -f "$seed.done" ]; then
  echo "  making the $commits-commit repository in $seed (once; minutes)" >&2
  rm -rf "$seed" && mkdir -p "$fixtures" && git init -q --bare --initial-branch=main "$seed"
  python3 "$gen" "$commits" | git -C "$seed" -c core.compression=1 fast-import --quiet --done
  git -C "$seed" commit-graph write --reachable
  touch "$seed.done"
fi

# A run's repository borrows the seed's objects; only the signed branch is its own: 20 commits
# on main signed with the server's key, made before start-up so it keeps that key.
data=$tmp/data
mkdir -p "$data/repos"
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null
ssh-keygen -q -t ed25519 -N "" -C localhost -f "$data/ssh_host_key"
repo=$data/repos/bench.git
git clone -q --bare --shared "$seed" "$repo"
tree=$(git -C "$repo" rev-parse 'main^{tree}')
tip=$(git -C "$repo" rev-parse main)
for i in $(seq 20); do
  tip=$(GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench \
    GIT_COMMITTER_EMAIL=bench@example.org git -c gpg.format=ssh \
    -c user.signingKey="$data/ssh_host_key" -C "$repo" commit-tree -S "$tree" -p "$tip" \
    -m "Signed change $i")
done
git -C "$repo" update-ref refs/heads/signed "$tip"
commit=$(git -C "$repo" rev-parse main~10)
branches=$data/repos/branches.git
git clone -q --bare --shared "$seed" "$branches"
git -C "$branches" rev-list --max-count=999 main~1 |
  awk '{ printf "create refs/heads/branch-%04d %s\n", NR, $1 }' | git -C "$branches" update-ref --stdin
# Directories of 100,000 and of 1,000 empty files, loose, as a push of them arrives: three of
# each, so that each first view is a cold one.
dirs=$data/repos/dirs.git
git init -q --bare --initial-branch=main "$dirs"
empty=$(git -C "$dirs" hash-object -w --stdin </dev/null)
wide_tree() {
  python3 -c 'import sys
blob = bytes.fromhex(sys.argv[2])
sys.stdout.buffer.write(b"".join(b"100644 f%06d\0" % i + blob for i in range(int(sys.argv[1]))))' "$1" "$empty" |
    git -C "$dirs" hash-object -t tree -w --stdin
}
big=$(wide_tree 100000)
small=$(wide_tree 1000)
root=$(for i in 1 2 3; do printf '040000 tree %s\tbig%d\n040000 tree %s\tsmall%d\n' "$big" "$i" "$small" "$i"; done |
  git -C "$dirs" mktree)
git -C "$dirs" update-ref refs/heads/main "$(GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.org \
  GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org git -C "$dirs" commit-tree "$root" -m dirs)"
for name in bench branches dirs; do
  sqlite3 "$data/vellumquire.db" "INSERT INTO repositories (name, is_private, default_branch,
    created_at) VALUES ('$name', 0, 'main', '2026-01-01T00:00:00.000Z')"
done
start_server "$data"

# A 100,000-entry directory's page against a 1,000-entry one's: first views (the median of
# three cold ones each) and wrk's warm requests/s.
declare -A dir_cold dir_runs dir_rps dir_p99
for size in big small; do
  times=()
  before=$(git_runs)
  for i in 1 2 3; do
    times+=("$(curl -sf -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/dirs/tree/main/$size$i")") ||
      { echo "  /dirs/tree/main/$size$i does not answer"; exit 1; }
  done
  dir_cold[$size]=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
  dir_runs[$size]=$(git_runs_since "$before")
  run_wrk "http://127.0.0.1:$port/dirs/tree/main/${size}1"
  dir_rps[$size]=$rps dir_p99[$size]=$p99
done
echo "directory pages, 100,000 entries against 1,000 (loose), wrk -t4 -c8 ${duration}s, load $(load1)"
awk -v bc="${dir_cold[big]}" -v sc="${dir_cold[small]}" -v br="${dir_rps[big]}" -v sr="${dir_rps[small]}" \
  -v bp="${dir_p99[big]}" -v sp="${dir_p99[small]}" 'BEGIN {
  printf "  first view %.0f ms against %.0f ms: %.2fx (goal at most 3x)\n", bc * 1000, sc * 1000, bc / sc
  printf "  warm %.0f req/s (p99 %s) against %.0f req/s (p99 %s): %.2fx the time (goal at most 1.2x)\n", br, bp, sr, sp, sr / br }'
echo "  git processes of three first views: 100,000: ${dir_runs[big]}; 1,000: ${dir_runs[small]}"

start_cgit /bench/ <<CONF
virtual-root=/
enable-http-clone=0
max-commit-count=20
repo.url=bench
repo.path=$repo
repo.defbranch=main
repo.url=branches
repo.path=$branches
repo.defbranch=main
CONF

# name | this server's path | cgit's path
pages=(
  "log|/bench/commits/main|/bench/log/"
  "commit|/bench/commit/$commit|/bench/commit/?id=$commit"
  "root tree|/bench/tree/main|/bench/tree/"
  "blob 3,000 lines|/bench/blob/main/lib/url.c|/bench/tree/lib/url.c"
  "signed log|/bench/commits/signed|"
  "branch list 1,000|/branches/branches|/branches/refs/heads"
)
echo "code pages on $commits commits, wrk -t4 -c8 ${duration}s, $(nproc) cores; cgit cached, 20 commits a log page"
printf '  %-17s %9s %9s %6s %6s %4s %4s | %9s %9s %6s | %7s\n' page "req/s" p99 load "cpu ms" cold warm \
  "cgit r/s" p99 load ratio
declare -A ours_rps
notes=()
for entry in "${pages[@]}"; do
  IFS='|' read -r name ours theirs <<<"$entry"
  before=$(git_runs)
  curl -sf -o /dev/null "http://127.0.0.1:$port$ours" || { echo "  $ours does not answer"; exit 1; }
  cold=$(($(git_runs) - before))
  # The page's cached refs expire 30 s after this first view: inside the run that follows.
  sleep "$expiry_wait"
  before=$(git_runs)
  faults=$(awk '{ print $10 }' "/proc/$server_pid/stat")
  cpu_of=$server_pid run_wrk "http://127.0.0.1:$port$ours"
  warm=$(($(git_runs) - before))
  faults=$(awk -v b="$faults" -v a="$(awk '{ print $10 }' "/proc/$server_pid/stat")" \
    '/ requests in / { printf "%.2f", (a - b) / $1 }' "$tmp/wrk.out")
  notes+=("$name: $faults page faults a request")
  [ "$warm" = 0 ] || notes+=("$name, warm: $(git_runs_since "$before")")
  a=$rps ap=$p99 al=$(load1) acpu=$cpu_ms
  ours_rps[$name]=$a
  if [ -n "$theirs" ]; then
    curl -sf -o /dev/null "http://127.0.0.1:$cgit_port$theirs" || { echo "  cgit $theirs does not answer"; exit 1; }
    run_wrk "http://127.0.0.1:$cgit_port$theirs"
    b=$rps bp=$p99 bl=$(load1)
  else
    b=${ours_rps[log]} bp="-" bl="-"
  fi
  awk -v n="$name" -v a="$a" -v ap="$ap" -v al="$al" -v cpu="$acpu" -v c="$cold" -v w="$warm" \
    -v b="$b" -v bp="$bp" -v bl="$bl" 'BEGIN {
    printf "  %-17s %9.0f %9s %6s %6s %4d %4d | %9.0f %9s %6s | %6.2fx\n", n, a, ap, al, cpu, c, w, b, bp, bl, a / b }'
done
echo "  cpu ms: this server's CPU time a request; cold: git processes for a page's first view;"
echo "  warm: git processes during the warm-up and the run. Goals: log and commit 5x cgit, tree and"
echo "  blob 3x, p99 under 100 ms; the signed log (ratio against the unsigned log) at least 0.5x;"
echo "  the branch list at least 1x."
for note in "${notes[@]}"; do echo "  ($note)"; done

# What the server keeps after a burst: 64 connections on the file page, then 2 s of rest.
connections=64 run_wrk "http://127.0.0.1:$port/bench/blob/main/lib/url.c"
sleep 2
echo "  resident 2 s after 64 connections on the blob page: $(awk '/^VmRSS/ { printf "%.0f MB", $2 / 1024 }' "/proc/$server_pid/status")"

# Both branch lists show what they should.
[ "$(curl -sf "http://127.0.0.1:$port/branches/branches" | grep -o '<li class="ref-item">' | wc -l)" = 30 ] ||
  { echo "  /branches/branches does not list 30 branches"; exit 1; }
[[ "$(curl -sf "http://127.0.0.1:$cgit_port/branches/refs/heads")" == *branch-0999* ]] ||
  { echo "  cgit /branches/refs/heads does not list the branches"; exit 1; }

# One save through the edit page, as the administrator: its time and the git processes it starts.
jar=$tmp/cookies
curl -sf -o /dev/null -c "$jar" -d username=admin -d password=bench "http://127.0.0.1:$port/login"
file=lib/url.c
page=$(curl -sf -b "$jar" "http://127.0.0.1:$port/branches/edit/main/$file")
base=$(grep -o 'name="base" value="[0-9a-f]*"' <<<"$page" | grep -o '[0-9a-f]\{40,\}')
[ -n "$base" ] || { echo "  the edit page of $file carries no base"; exit 1; }
before=$(git_runs)
took=$(git -C "$branches" show "main:$file" | sed '1s/^/\/\* saved \*\/\n/' |
  curl -s -o /dev/null -w '%{http_code} %{time_total}' -b "$jar" --data-urlencode content@- \
    --data-urlencode "base=$base" --data-urlencode "message=Bench save" \
    "http://127.0.0.1:$port/branches/edit/main/$file")
[ "${took%% *}" = 302 ] || { echo "  the save answered ${took%% *}"; exit 1; }
printf '  one save of a %s-line file: %.0f ms, %d git processes (%s)\n' \
  "$(git -C "$branches" show "main:$file" | wc -l)" "$(awk -v t="${took#* }" 'BEGIN { print t * 1000 }')" \
  "$(($(git_runs) - before))" "$(git_runs_since "$before")"
