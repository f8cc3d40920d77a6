#!/usr/bin/env bash
# A small patch upload (three lines) by one account, alone and while three other accounts, each
# from an address of its own, upload a deep patch (120 new files 2,000 directories deep, a check
# of several seconds) six times in a loop: the median and worst of its times, and their ratio
# to its time alone (goal: at most 2). VQ_BENCH_BINARY runs another build of the server.
set -euo pipefail
build=${1:-build}
bench=patch_loops
. "$(dirname "$0")/lib/web.sh"
need_tools git sqlite3 curl python3
need_server
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench \
  GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org

work=$tmp/work
git init -q --initial-branch=main "$work"
printf 'one\ntwo\nthree\n' >"$work/README"
git -C "$work" add . && git -C "$work" commit -qm "First"
printf 'one\n2\nthree\n' >"$work/README"
git -C "$work" commit -qam "Small change"
git -C "$work" format-patch --stdout HEAD~1 >"$tmp/small.patch"
python3 - "$tmp/deep.patch" <<'PY'
import sys
deep = "/".join(["d"] * 2000)
out = ["From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
       "From: A <a@example.org>\nDate: Mon, 1 Jan 2024 00:00:00 +0000\nSubject: [PATCH] Deep\n\n---\n"]
for n in range(120):
    p = f"{deep}/f{n}.txt"
    out.append(f"diff --git a/{p} b/{p}\nnew file mode 100644\n--- /dev/null\n+++ b/{p}\n"
               f"@@ -0,0 +1 @@\n+line {n}\n")
out.append("-- \n2.39.2\n")
open(sys.argv[1], "w").write("".join(out))
PY
data=$tmp/data
mkdir -p "$data/repos"
git -C "$work" reset -q --hard HEAD~1
git clone -q --bare "$work" "$data/repos/proj.git"
DATA_DIR=$data ADMIN_PASSWORD=benchpass "$bin" init >/dev/null 2>&1
sqlite3 -cmd ".timeout 5000" "$data/vellumquire.db" \
  "INSERT INTO repositories (name, created_at) VALUES ('proj', strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"
port=$(free_port)
CI_DOCKER_SOCKET=$tmp/no-engine.sock DATA_DIR=$data PORT=$port SSH_DISABLED=1 RATE_LIMIT_DISABLED=1 \
  "$bin" >"$tmp/server.log" 2>&1 &
pids+=($!)
wait_for "http://127.0.0.1:$port/health"

# Accounts, each signed in from an address (and /24) of its own.
declare -A session
n=0
for who in alice bob carol dave; do
  n=$((n + 1))
  session[$who]=$(curl -s -o /dev/null -D - --interface "127.0.$((10 * n)).1" \
    --data-raw "username=$who&password=bench+pass+$who&password2=bench+pass+$who" \
    "http://127.0.0.1:$port/register" | awk -F'[=;]' 'tolower($1) == "set-cookie: session" {print $2}')
  [ -n "${session[$who]}" ] || { echo "patch_loops: $who could not register"; exit 1; }
done
upload() { # who, address, patch file, title
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' --interface "$2" \
    -H "Cookie: session=${session[$1]}" -F "title=$4" -F "patch_file=@$3" \
    "http://127.0.0.1:$port/proj/patches"
}

: >"$tmp/alone"
for i in 1 2 3 4 5; do
  upload dave 127.0.40.1 "$tmp/small.patch" "Small $i" | awk '$1 == 302 { print $2 }' >>"$tmp/alone"
  sleep 1
done
loops=()
for who in alice bob carol; do
  case $who in alice) a=127.0.10.1 ;; bob) a=127.0.20.1 ;; carol) a=127.0.30.1 ;; esac
  (for i in 1 2 3 4 5 6; do upload "$who" "$a" "$tmp/deep.patch" "Deep $i" >>"$tmp/deep"; done) &
  loops+=($!)
done
sleep 3
: >"$tmp/during"
for i in 1 2 3 4 5; do
  upload dave 127.0.40.1 "$tmp/small.patch" "Small during $i" | awk '$1 == 302 { print $2 }' >>"$tmp/during"
  sleep 2
done
wait "${loops[@]}"
alone=$(median <"$tmp/alone")
during=$(median <"$tmp/during")
worst=$(sort -n "$tmp/during" | tail -1)
deep=$(awk '$1 == 302 { print $2 }' "$tmp/deep" | median)
echo "a three-line patch upload, alone and while three accounts loop deep patches ($(wc -l <"$tmp/deep") uploads, median $deep s)"
awk -v a="$alone" -v d="$during" -v w="$worst" 'BEGIN {
  printf "  alone %5.0f ms; during %5.0f ms median, %5.0f ms worst; ratio %.2f (goal: at most 2): %s\n",
    a * 1000, d * 1000, w * 1000, d / a, (d / a <= 2) ? "met" : "not met" }'
