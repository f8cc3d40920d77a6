#!/usr/bin/env bash
# Costly pages under three loads: one view; 40 readers from one address taking 1 MB/s each
# (curl --limit-rate); 12 visitors from addresses of their own reloading for $BENCH_SECONDS.
# The pages: a directory of 100,000 files (its first and a middle page), the Changes tab of a
# patch of 26,000 empty files, a finished CI run of 60 steps of 2 MiB of log, an issue whose
# 84 KB comment holds two fenced blocks of 21,000 lines of "[", and a patch page whose check
# runs again after a push while one account has four patches of 157 files 2,040 directories
# deep checked again and again. Then 100 connections from one address take the directory's
# first page at 256 KB/s each, and 100 from one address ask for the run's page and take
# nothing for 8 s. In every cell: the server's peak resident memory (children
# included; its own high-water mark, and samples every 50 ms), and the longest time the issue
# list, a small directory page and the administrator's sign-in took meanwhile, each asked
# again and again from an address of its own. No peer: the goals are absolute, the peak under
# 600 MB and the other pages and the sign-in under 1 s.
set -euo pipefail
build=${1:-build}
bench=page_loads
. "$(dirname "$0")/lib/web.sh"
need_tools curl sqlite3 git python3
need_server

data=$tmp/data
mkdir -p "$data/repos"
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null

# "wide": wide/ of 100,000 empty files and small/ of three, in one commit made by fast-import.
git init -q --bare --initial-branch=main "$data/repos/wide.git"
python3 - <<'PY' | git -C "$data/repos/wide.git" fast-import --quiet
import sys
out = sys.stdout
out.write("blob\nmark :1\ndata 0\n\nblob\nmark :2\ndata 6\nhello\n\n")
out.write("commit refs/heads/main\ncommitter A <a@example.com> 1700000000 +0000\ndata 5\nwide\n")
out.write("M 100644 :2 README.md\n")
for name in ("a.txt", "b.txt", "c.txt"):
    out.write(f"M 100644 :2 small/{name}\n")
for i in range(100000):
    out.write(f"M 100644 :1 wide/f{i:06}\n")
out.write("\n")
PY

# Patches: 26,000 empty files; four of 157 files each 2,040 directories deep (3 to 4 s of git
# apply each); and a three-line one, whose check runs again after each push.
python3 - "$tmp" <<'PY'
import sys
tmp = sys.argv[1]
head = ("From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
        "From: Alice Liddell <alice@example.org>\nDate: Wed, 31 Jan 2024 13:05:09 +0000\n"
        "Subject: [PATCH] {}\n\n---\n")
with open(f"{tmp}/empty.patch", "w") as f:
    f.write(head.format("Add empty files"))
    for i in range(26000):
        p = f"m/f{i:05}"
        f.write(f"diff --git a/{p} b/{p}\nnew file mode 100644\nindex 0000000..e69de29\n")
for k in range(4):
    with open(f"{tmp}/deep{k}.patch", "w") as f:
        f.write(head.format(f"Deep {k}"))
        for i in range(157):
            p = "d/" * 2040 + f"{k}{i:03}"
            f.write(f"diff --git a/{p} b/{p}\nnew file mode 100644\n--- /dev/null\n+++ b/{p}\n"
                    "@@ -0,0 +1 @@\n+x\n")
with open(f"{tmp}/small.patch", "w") as f:
    f.write(head.format("Add hello"))
    f.write("diff --git a/hello.txt b/hello.txt\nnew file mode 100644\n--- /dev/null\n"
            "+++ b/hello.txt\n@@ -0,0 +1 @@\n+hello\n")
PY

# A finished run of 60 steps of 2 MiB of log each, and an issue with the costly comment.
sqlite3 "$data/vellumquire.db" <<'SQL'
INSERT INTO repositories (name, is_private, default_branch, created_at, issue_seq)
  VALUES ('wide', 0, 'main', '2026-01-01T00:00:00.000Z', 2);
INSERT INTO issues (repo_id, number, title, body, created_at, updated_at)
  SELECT id, n, 'Issue ' || n, 'The description.', '2026-01-01T00:00:00.000Z',
    '2026-01-01T00:00:00.000Z' FROM repositories, (SELECT 1 AS n UNION SELECT 2);
INSERT INTO issue_comments (issue_id, body, created_at)
  SELECT issues.id, '```json' || char(10) || replace(hex(zeroblob(21000)), '00', '[' || char(10)) ||
    '```' || char(10) || char(10) || '```json' || char(10) ||
    replace(hex(zeroblob(21000)), '00', '[' || char(10)) || '```' || char(10),
    '2026-01-02T00:00:00.000Z'
  FROM issues WHERE issues.number = 2;
INSERT INTO ci_runs (repo_id, trigger_source, status, repo_run_id, started_at, finished_at)
  VALUES (1, 'push', 'success', 1, '2026-01-01T00:00:00.000Z', '2026-01-01T01:00:00.000Z');
WITH RECURSIVE k(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM k WHERE j < 60),
logs(j, log) AS (
  SELECT j, substr(printf('%08d', j) ||
                   replace(hex(zeroblob(65536)), '00', ' output of the step, line .... ' || char(10)),
                   1, 2097152)
  FROM k)
INSERT INTO ci_steps (run_id, name, status, started_at, finished_at, log_size, log)
  SELECT 1, 'step ' || j, 'success', '2026-01-01T00:00:00.000Z', '2026-01-01T00:01:00.000Z',
         length(CAST(log AS BLOB)), log
  FROM logs;
SQL

start_server "$data"
site=http://127.0.0.1:$port

# A fresh session of the account (the cookie's value).
session_of() {
  curl -s -o /dev/null -D - -H "Origin: $site" --data-urlencode "username=$1" \
    --data-urlencode "password=$2" "$site/login" |
    awk -F'[=;]' 'tolower($1) == "set-cookie: session" {print $2}'
}
# Uploads the patch file as the session's account; prints the patch page's path.
upload() {
  curl -s -o /dev/null -w '%{redirect_url}' -H "Cookie: session=$1" -F "title=$3" \
    -F "patch_file=@$2" "$site/wide/patches" | sed "s|^$site||"
}
for who in alice bob; do
  curl -s -o /dev/null -H "Origin: $site" --data-urlencode "username=$who" \
    --data-urlencode password=password1 --data-urlencode password2=password1 "$site/register"
done
alice=$(session_of alice password1)
bob=$(session_of bob password1)
[ -n "$alice" ] && [ -n "$bob" ] || { echo "$bench: the users could not sign in"; exit 1; }
empty_patch=$(upload "$alice" "$tmp/empty.patch" "Empty files")
small_patch=$(upload "$alice" "$tmp/small.patch" "Hello")
[ -n "$empty_patch" ] && [ -n "$small_patch" ] || { echo "$bench: an upload failed"; exit 1; }

# A commit on main, pushed straight into the repository: every patch's check is stale after it.
work=$tmp/work
git clone -q "$data/repos/wide.git" "$work" 2>/dev/null
push_one() {
  date +%s%N >"$work/small/stamp"
  git -C "$work" add small/stamp
  git -C "$work" -c user.name=b -c user.email=b@example.com commit -qm stamp
  git -C "$work" push -q origin main
}

hwm_of() { awk '/^VmHWM:/ { v = $2 } END { print v + 0 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# Times one probe of each kind, and again and again while $tmp/sampling is there, each from an
# address of its own: the issue list, a small directory page, the administrator's sign-in.
probe() {
  while :; do
    curl -s -o /dev/null -w '%{time_total}\n' --interface 127.0.0.51 "$site/wide/issues" \
      >>"$tmp/probe-issues"
    curl -s -o /dev/null -w '%{time_total}\n' --interface 127.0.0.52 "$site/wide/tree/main/small" \
      >>"$tmp/probe-tree"
    curl -s -o /dev/null -w '%{time_total}\n' --interface 127.0.0.53 -H "Origin: $site" \
      --data-urlencode username=admin --data-urlencode password=bench "$site/login" \
      >>"$tmp/probe-login"
    [ -e "$tmp/sampling" ] || break
    sleep 0.2
  done
}

one_view() { curl -s -o /dev/null "$site$1"; }
slow_readers() {
  local readers=()
  for _ in $(seq "${2:-40}"); do
    curl -s -o /dev/null --limit-rate "${3:-1M}" --max-time 300 --interface 127.0.1.1 "$site$1" &
    readers+=($!)
  done
  wait "${readers[@]}"
}
# $2 (default 100) connections from one address that ask for the page and take nothing for
# 8 s, their windows and segments small: what they leave untaken stays with the server.
stalled() {
  python3 - "$port" "$1" "${2:-100}" <<'PY'
import socket, sys, time
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
readers = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1024)
    s.bind(("127.0.2.1", 0))
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode())
    readers.append(s)
time.sleep(8)
for s in readers:
    s.close()
PY
}
reloading() {
  local visitors=()
  local until=$(($(date +%s) + duration))
  for i in $(seq 12); do
    (while [ "$(date +%s)" -lt "$until" ]; do
      curl -s -o /dev/null --max-time 60 --interface "127.1.$i.1" "$site$1"
    done) &
    visitors+=($!)
  done
  wait "${visitors[@]}"
}

# One cell: the load given as a command; prints the peak in MB and the longest probe of each
# kind in seconds.
cell() {
  : >"$tmp/samples"
  : >"$tmp/probe-issues"
  : >"$tmp/probe-tree"
  : >"$tmp/probe-login"
  echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
  touch "$tmp/sampling"
  sample &
  local sampler=$!
  probe &
  local prober=$!
  "$@"
  rm -f "$tmp/sampling"
  wait "$sampler" "$prober"
  local peak hwm
  peak=$(sort -n "$tmp/samples" | tail -1)
  # The server's own mark catches a peak between two samples; its children are sampled only.
  hwm=$(hwm_of "$server_pid")
  [ "$hwm" -gt "${peak:-0}" ] && peak=$hwm
  longest() { sort -n "$1" | tail -1; }
  printf '%4d MB %5.2f %5.2f %5.2f' "$((peak / 1024))" "$(longest "$tmp/probe-issues")" \
    "$(longest "$tmp/probe-tree")" "$(longest "$tmp/probe-login")"
}

# Four deep patches uploaded by bob one after another, again and again, until $tmp/deep-stop.
deep_checks() {
  rm -f "$tmp/deep-stop"
  for k in 0 1 2 3; do
    (while [ ! -e "$tmp/deep-stop" ]; do
      upload "$bob" "$tmp/deep$k.patch" "Deep $k" >/dev/null
    done) &
    pids+=($!)
  done
}

# The middle of the directory's hundred pages, found by following the links to the next.
middle=/wide/tree/main/wide
for _ in $(seq 50); do
  next=$(curl -s "$site$middle" | grep -o 'href="[^"]*from=[^"]*"' | tail -1 |
    sed 's/^href="//; s/"$//; s/&amp;/\&/g')
  [ -n "$next" ] || { echo "$bench: a directory page has no link to the next one"; exit 1; }
  middle=$next
done

# name | path | before each cell
rows=(
  "directory, first page|/wide/tree/main/wide|"
  "directory, a middle page|$middle|"
  "patch of 26,000 empty files, Changes|$empty_patch?tab=changes|"
  "CI run of 60 steps of 2 MiB|/wide/ci/1|"
  "issue, 84 KB comment of fenced [|/wide/issues/2|"
  "patch checked again, 4 deep checks|$small_patch|push_one"
)
# The last row's account keeps its four checks going from its first cell on.
deep_from="patch checked again, 4 deep checks"
echo "pages under load, $(nproc) cores, load $(load1)"
echo "  each cell: peak MB, then the longest /wide/issues, small directory and sign-in in s"
printf '  %-36s | %-27s | %-27s | %-27s\n' page "one view" "40 readers at 1 MB/s" \
  "12 visitors reloading"
for entry in "${rows[@]}"; do
  IFS='|' read -r name path before <<<"$entry"
  [ "$name" != "$deep_from" ] || deep_checks
  size=$(curl -s "$site$path" | wc -c)
  cells=()
  for load in one_view slow_readers reloading; do
    [ -z "$before" ] || $before
    cells+=("$(cell "$load" "$path")")
  done
  printf '  %-36s | %s | %s | %s   (%d KB)\n' "$name" "${cells[@]}" "$((size / 1024))"
done
touch "$tmp/deep-stop"
printf '  100 connections at 256 KB/s, directory: %s\n' \
  "$(cell slow_readers "/wide/tree/main/wide" 100 256K)"
printf '  100 connections taking nothing, CI run:  %s\n' "$(cell stalled /wide/ci/1)"
echo "  goals: peak under 600 MB, other pages and the sign-in under 1 s (load $(load1))"
