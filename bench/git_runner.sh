#!/usr/bin/env bash
# The git runner against the bare git command: Log of 20 commits and LsTree of the root on a
# 10,000-commit repository made with git fast-import. Prints both timings and the overhead.
set -euo pipefail
build=${1:-build}
data=${VQ_BENCH_DATA:-/tmp/vq-bench-git}
repo=$data/repos/bench.git

if ! git --git-dir="$repo" rev-parse --verify -q main >/dev/null 2>&1; then
  rm -rf "$data"
  mkdir -p "$data/repos"
  git init -q --bare --initial-branch=main "$repo"
  # 40 files and 10 directories at the root, then one changed file per commit.
  awk 'BEGIN {
    t = 1700000000
    print "commit refs/heads/main"
    print "mark :1"
    printf "committer Bench <bench@example.org> %d +0000\n", t
    print "data 4"; print "root"
    for (i = 0; i < 40; i++) { c = "file " i "\n"; printf "M 100644 inline file%02d.txt\ndata %d\n%s", i, length(c), c }
    for (i = 0; i < 10; i++) { c = "dir " i "\n"; printf "M 100644 inline dir%d/readme.txt\ndata %d\n%s", i, length(c), c }
    for (n = 2; n <= 10000; n++) {
      print "commit refs/heads/main"
      printf "mark :%d\n", n
      printf "committer Bench <bench@example.org> %d +0000\n", t + n
      m = "change " n; printf "data %d\n%s\n", length(m), m
      printf "from :%d\n", n - 1
      c = "content " n "\n"; printf "M 100644 inline file%02d.txt\ndata %d\n%s", n % 40, length(c), c
    }
  }' | git --git-dir="$repo" fast-import --quiet
  git --git-dir="$repo" gc -q
fi
echo "fixture: $(git --git-dir="$repo" rev-list --count main) commits in $repo"

if ! cmake --build "$build" --target git_bench >/dev/null 2>&1; then
  echo "git_bench is not a target of $build: the top-level CMakeLists.txt must add bench/" >&2
  exit 1
fi
bench=$(find "$build" -type f -name git_bench -perm -u+x | head -1)
VQ_BENCH_DATA=$data "$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=1 --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ {
      name = $1; gsub(/"/, "", name); sub(/_median$/, "", name); sub(/\/real_time$/, "", name); t[name] = $3; u[name] = $5
    }
    END {
      pairs["Log20"] = "BareLog20"; pairs["LsTreeRoot"] = "BareLsTreeRoot"
      for (r in pairs) {
        b = pairs[r]
        printf "%-12s runner %8.1f %s   bare git %8.1f %s   overhead %+.1f %%\n", r, t[r], u[r], t[b], u[b], (t[r] / t[b] - 1) * 100
      }
    }'
