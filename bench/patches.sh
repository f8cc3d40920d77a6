#!/usr/bin/env bash
# Patch upload with its applicability check, against the floor of that check: a repository of
# 5,000 files and a `git format-patch` file of about 1 MB touching a few hundred of them. Five
# curl uploads, each timed to its 302 (the check runs inside the request), beside five runs of
# the same `git read-tree` into a temporary index and `git apply --check --cached` started
# directly; then the first and a repeated view of the patch's changes tab.
set -euo pipefail
build=${1:-build}
runs=5
bench=patches
. "$(dirname "$0")/lib/web.sh"
need_tools git sqlite3 curl python3
need_server

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench \
  GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org

# 5,000 files of 60 lines in 50 directories; the patch rewrites 220 of them.
work=$tmp/work
git init -q --initial-branch=main "$work"
python3 - "$work" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(50):
    os.makedirs(f"{root}/dir{d:02}", exist_ok=True)
    for f in range(100):
        with open(f"{root}/dir{d:02}/file{f:03}.txt", "w") as out:
            out.writelines(f"line {i} of file {f} in directory {d}\n" for i in range(60))
PY
git -C "$work" add . && git -C "$work" commit -qm "Five thousand files"
data=$tmp/data
mkdir -p "$data/repos"
git clone -q --bare "$work" "$data/repos/big.git"
python3 - "$work" <<'PY'
import sys
root = sys.argv[1]
for n in range(220):
    d, f = divmod(n * 22, 100)
    with open(f"{root}/dir{d:02}/file{f:03}.txt", "w") as out:
        out.writelines(f"changed line {i} of file {f} in directory {d}\n" for i in range(60))
PY
git -C "$work" commit -qam "Rewrite two hundred and twenty files" -m "A large change, for the benchmark."
git -C "$work" format-patch --stdout HEAD~1 >"$tmp/big.patch"
patch_bytes=$(stat -c %s "$tmp/big.patch")

DATA_DIR=$data ADMIN_PASSWORD=benchpass "$bin" init >/dev/null 2>&1
sqlite3 -cmd ".timeout 5000" "$data/vellumquire.db" \
  "INSERT INTO repositories (name, created_at) VALUES ('big', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
port=$(free_port)
CI_DOCKER_SOCKET=$tmp/no-engine.sock DATA_DIR=$data PORT=$port SSH_DISABLED=1 RATE_LIMIT_DISABLED=1 "$bin" >"$tmp/server.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$port/health"
session=$(curl -s -o /dev/null -D - --data-raw "username=admin&password=benchpass" \
  "http://127.0.0.1:$port/login" | awk -F'[=;]' 'tolower($1) == "set-cookie: session" {print $2}')
[ -n "$session" ] || { echo "patches: the administrator could not sign in"; exit 1; }

: >"$tmp/uploads"
for i in $(seq $runs); do
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total} %{redirect_url}' \
    -H "Cookie: session=$session" -F "title=Upload $i" -F "patch_file=@$tmp/big.patch" \
    "http://127.0.0.1:$port/big/patches")
  read -r code seconds location <<<"$out"
  [ "$code" = 302 ] || { echo "patches: upload answered $code"; tail -5 "$tmp/server.log"; exit 1; }
  echo "$seconds" >>"$tmp/uploads"
done
patch_path=${location#http://127.0.0.1:$port}
grep -q "Applies cleanly" <(curl -s -H "Cookie: session=$session" "http://127.0.0.1:$port$patch_path") ||
  { echo "patches: the uploaded patch does not show as clean"; exit 1; }

: >"$tmp/floor"
for _ in $(seq $runs); do
  python3 - "$data/repos/big.git" "$tmp/big.patch" >>"$tmp/floor" <<'PY'
import os, subprocess, sys, tempfile, time
repo, patch = sys.argv[1], sys.argv[2]
start = time.monotonic()
with tempfile.TemporaryDirectory() as tmp:
    env = dict(os.environ, GIT_INDEX_FILE=os.path.join(tmp, "index"))
    subprocess.run(["git", f"--work-tree={tmp}", "-C", repo, "read-tree", "HEAD"], env=env, check=True)
    with open(patch, "rb") as data:
        subprocess.run(["git", f"--work-tree={tmp}", "-C", repo, "apply", "--check", "--cached"],
                       stdin=data, env=env, check=True)
print(f"{time.monotonic() - start:.6f}")
PY
done

view() {
  curl -s -o /dev/null -w '%{time_total}' -H "Cookie: session=$session" \
    "http://127.0.0.1:$port$patch_path?tab=changes"
}
first_view=$(view)
second_view=$(view)

upload=$(median <"$tmp/uploads")
floor=$(median <"$tmp/floor")
echo "patch upload with check: 5,000 files, a $((patch_bytes / 1024)) KiB patch over 220 of them, median of $runs, $(nproc) cores"
awk -v u="$upload" -v f="$floor" -v a="$first_view" -v b="$second_view" 'BEGIN {
  printf "  upload to its 302   %7.0f ms\n", u * 1000
  printf "  floor (read-tree + apply --check, run directly) %7.0f ms\n", f * 1000
  printf "  over the floor      %7.0f ms   ratio %.2fx\n", (u - f) * 1000, u / f
  printf "  changes tab: first view %.0f ms, repeated view %.0f ms\n", a * 1000, b * 1000
  printf "  goal: upload under 1000 ms and at most 100 ms over the floor: %s\n",
    (u < 1 && u - f <= 0.1) ? "met" : "not met"
}'
