#!/usr/bin/env bash
# A one-step `echo hi` pipeline from push to its final status (seen by polling the database),
# against `podman run --rm --pull=always` of the same command on the same private podman service
# (the runner pulls on every run too): medians of 10 and their ratio (goal at most 1.5), with
# the push's share and the time after it shown apart, over SSH and over HTTP (where git sends
# the administrator's password with each of its two requests), with the server's peak RSS
# growth during an HTTP push: the first, which verifies the password, and the median of the
# rest. Then a step printing 100 MB: the server's peak RSS growth while the run executes (goal
# under 32 MB), the push's apart, and the step's time against `podman run` of the same command
# to /dev/null.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "$build/vellumquire")
rounds=${BENCH_ROUNDS:-10}
dir=$(mktemp -d /tmp/vq-bench-ci-run-XXXXXX)
server='' poller=''
cleanup() {
  [ -n "$poller" ] && kill "$poller" 2>/dev/null && wait "$poller" 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  "$root/scripts/ci-engine" stop "$dir/svc" || true
  "$root/scripts/ci-engine" stop "$dir/images" || true
  rm -rf "$dir"
}
trap cleanup EXIT
for tool in podman sqlite3 git curl bc ssh ssh-keygen; do
  command -v "$tool" >/dev/null || { echo "ci_run: $tool is missing (scripts/install-deps)"; exit 1; }
done

registry=$("$root/scripts/ci-engine" images "$dir/images")
"$root/scripts/ci-engine" start "$dir/svc" "$registry"
socket=$dir/svc/podman.sock
url=unix://$socket
image=vq-test.invalid/busybox

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=Bench \
  GIT_AUTHOR_EMAIL=bench@example.org GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.org
data=$dir/data
DATA_DIR=$data ADMIN_PASSWORD=bench "$bin" init >/dev/null
git init -q --bare --initial-branch=main "$data/repos/app.git"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
ssh_port=$(free_port)
DATA_DIR=$data PORT=$port SSH_PORT=$ssh_port RATE_LIMIT_DISABLED=1 CI_DOCKER_SOCKET=$socket \
  CI_NETWORK=host "$bin" >"$dir/server.log" 2>&1 &
server=$!
for _ in $(seq 1 600); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
for _ in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$ssh_port") 2>/dev/null && break
  sleep 0.1
done
http_remote="http://admin:bench@127.0.0.1:$port/app"
ssh_remote="ssh://git@127.0.0.1:$ssh_port/app.git"
ssh-keygen -q -t ed25519 -N '' -f "$dir/id"
jar=$dir/cookies
site="http://127.0.0.1:$port"
curl -fsS -o /dev/null -c "$jar" -H "Origin: $site" --data-urlencode username=admin \
  --data-urlencode password=bench "$site/login"
curl -fsS -o /dev/null -b "$jar" -H "Origin: $site" --data-urlencode name=bench \
  --data-urlencode "public_key@$dir/id.pub" "$site/settings/ssh-keys"
export GIT_SSH_COMMAND="ssh -i $dir/id -o IdentitiesOnly=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
remote=$ssh_remote
work=$dir/work
git init -q --initial-branch=main "$work"

# The database is polled through one sqlite3 process and the pauses are reads that time out, so
# the end of a run is seen within a poll interval rather than after a process start per poll.
mkfifo "$dir/query" "$dir/answer" "$dir/pause"
sqlite3 "$data/vellumquire.db" <"$dir/query" >"$dir/answer" &
poller=$!
exec {query}>"$dir/query" {answer}<"$dir/answer" {pause}<>"$dir/pause"
echo '.timeout 5000' >&"$query"
# Leaves the number of finished runs in $count.
count_finished() {
  echo "SELECT count(*) FROM ci_runs WHERE status IN ('success', 'failure', 'warning', 'cancelled', 'skipped');" >&"$query"
  read -r -t 60 -u "$answer" count || { echo "ci_run: the database poll did not answer" >&2; exit 1; }
}
# The kernel keeps each process's peak resident size (VmHWM) and resets it on request, so no
# short peak is missed between samples.
kib() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$server/status"; }
reset_peak() { echo 5 >"/proc/$server/clear_refs"; }
# Hooks that separate the push's memory from the run's.
no_hooks() {
  before_push() { :; }
  after_push() { :; }
}
peak_hooks() {
  before_push() {
    base=$(kib VmRSS)
    reset_peak
  }
  after_push() {
    push_peak=$(kib VmHWM)
    reset_peak
  }
}
no_hooks
# Pushes the pipeline as a new commit; leaves the seconds until its run ended in $took and the
# push's share of them in $pushed.
timed_run() {
  printf '%s' "$1" >"$work/.vellumquire-ci.toml"
  echo "$EPOCHREALTIME" >"$work/stamp"
  git -C "$work" add -A
  git -C "$work" commit -q -m run
  local before start now waited=0
  count_finished
  before=$count
  before_push
  start=$EPOCHREALTIME
  git -C "$work" push -q "$remote" main
  now=$EPOCHREALTIME
  pushed=$(echo "$now - $start" | bc)
  after_push
  while count_finished && [ "$count" -le "$before" ]; do
    read -r -t 0.02 -u "$pause" _ || true
    waited=$((waited + 1))
    [ "$waited" -lt 15000 ] || { echo "ci_run: no run ended within 5 minutes" >&2; exit 1; }
  done
  now=$EPOCHREALTIME
  took=$(echo "$now - $start" | bc)
}
median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo_pipeline="image = \"$image\"
on = { push = true }
[[steps]]
name = \"hi\"
run_sh = \"echo hi\"
"
ours=() pushes=() rest=() peer=() over_http=() http_peaks=()
timed_run "$echo_pipeline" # the first run also sets up what later ones reuse
for _ in $(seq 1 "$rounds"); do
  timed_run "$echo_pipeline"
  ours+=("$took")
  pushes+=("$pushed")
  rest+=("$(echo "$took - $pushed" | bc)")
  remote=$http_remote
  peak_hooks
  timed_run "$echo_pipeline"
  no_hooks
  over_http+=("$took")
  http_peaks+=("$((push_peak - base))")
  remote=$ssh_remote
done
status=$(sqlite3 "$data/vellumquire.db" "SELECT status FROM ci_runs ORDER BY id DESC LIMIT 1")
[ "$status" = success ] || { echo "ci_run: the last run ended $status"; tail -20 "$dir/server.log"; exit 1; }
for _ in $(seq 1 "$rounds"); do
  start=$EPOCHREALTIME
  podman --url "$url" run --quiet --rm --pull=always --network host "$image" sh -c 'echo hi' >/dev/null
  now=$EPOCHREALTIME
  peer+=("$(echo "$now - $start" | bc)")
done
o=$(printf '%s\n' "${ours[@]}" | median)
g=$(printf '%s\n' "${pushes[@]}" | median)
r=$(printf '%s\n' "${rest[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
h=$(printf '%s\n' "${over_http[@]}" | median)
printf 'echo hi, push to finished  server %.3f s (push %.3f s, then %.3f s)   podman run %.3f s   ratio %.2f (after the push %.2f)   (load %s)\n' \
  "$o" "$g" "$r" "$p" "$(echo "$o / $p" | bc -l)" "$(echo "$r / $p" | bc -l)" "$(cut -d' ' -f1 /proc/loadavg)"
printf 'the same pushed over HTTP  server %.3f s   ratio %.2f   (load %s)\n' "$h" "$(echo "$h / $p" | bc -l)" \
  "$(cut -d' ' -f1 /proc/loadavg)"
printf 'server peak RSS growth during an HTTP push: first %d KiB, median of the rest %d KiB\n' \
  "${http_peaks[0]}" "$(printf '%s\n' "${http_peaks[@]:1}" | median)"

# 100 MB of output; the push's peak is shown apart.
peak_hooks
big_pipeline="image = \"$image\"
on = { push = true }
[[steps]]
name = \"big\"
run_sh = \"yes 0123456789abcdef0123456789abcdef | head -c 100000000\"
"
timed_run "$big_pipeline"
run_peak=$(kib VmHWM)
big=$took
start=$EPOCHREALTIME
podman --url "$url" run --quiet --rm --network host "$image" sh -c 'yes 0123456789abcdef0123456789abcdef | head -c 100000000' >/dev/null
now=$EPOCHREALTIME
pbig=$(echo "$now - $start" | bc)
printf '100 MB step  server %.3f s   podman run %.3f s   ratio %.2f   server peak RSS growth: run %d KiB, push %d KiB\n' \
  "$big" "$pbig" "$(echo "$big / $pbig" | bc -l)" "$((run_peak - base))" "$((push_peak - base))"
