#!/usr/bin/env bash
# Time to clone one large repository over SSH on loopback: this server against Debian's
# OpenSSH sshd running git-upload-pack for the same repository, with the same client, in the
# same run. Prints the median of each and their ratio (goal: at most 1.25).
set -euo pipefail
build=${1:-build}
bin=$build/bench/vq_sshd_bench
runs=${BENCH_RUNS:-5}
cache=${BENCH_SSH_CACHE:-/tmp/vq-bench-ssh}
commits=${BENCH_SSH_COMMITS:-400}
sshd=/usr/sbin/sshd
for tool in git ssh ssh-keygen awk "$sshd"; do
  command -v "$tool" >/dev/null ||
    { echo "ssh_clone: $tool is missing (scripts/install-deps)"; exit 1; }
done
[ -x "$bin" ] || { echo "ssh_clone: $bin is missing (build first)"; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The repository, made once with git fast-import and kept in the cache: every commit adds
# 512 KiB that do not compress and changes a text file, about 200 MiB of pack in all.
generate() {
  local i text
  for i in $(seq 1 "$commits"); do
    echo "commit refs/heads/main"
    echo "mark :$i"
    echo "committer Bench <bench@example.org> $((1700000000 + i * 60)) +0000"
    echo "data 11"
    printf 'commit %04d\n' "$i"
    [ "$i" -gt 1 ] && echo "from :$((i - 1))"
    echo "M 644 inline data/blob-$((i % 50)).bin"
    echo "data 524288"
    head -c 524288 /dev/urandom
    echo
    text=$(seq "$i" $((i + 400)) | awk -v c="$i" '{print "line " $1 " of commit " c}')
    echo "M 644 inline src/notes-$((i % 20)).txt"
    echo "data ${#text}"
    echo "$text"
    echo
  done
}
repo=$cache/big.git
if [ ! -f "$repo/vq-bench-complete" ]; then
  echo "making the repository in $cache (once)"
  rm -rf "$cache"
  mkdir -p "$cache"
  git init -q --bare --initial-branch=main "$repo"
  generate | git --git-dir="$repo" fast-import --quiet
  git --git-dir="$repo" repack -a -d -q
  touch "$repo/vq-bench-complete"
fi
size=$(du -sm "$repo/objects" | awk '{print $1}')

ssh-keygen -q -t ed25519 -N "" -C bench -f "$tmp/client"
fingerprint=$(ssh-keygen -lf "$tmp/client.pub" | awk '{print $2}')

# This server: a data directory whose repos/big.git is the cached repository.
mkdir -p "$tmp/data/repos"
ln -s "$repo" "$tmp/data/repos/big.git"
ssh-keygen -q -t ed25519 -N "" -C host -f "$tmp/data/ssh_host_ed25519_key"
mkfifo "$tmp/in"
"$bin" "$tmp/data" "$tmp/client.pub" "$fingerprint" <"$tmp/in" >"$tmp/port" 2>"$tmp/ours.log" &
pids+=($!)
exec 3>"$tmp/in"
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
ours_port=$(cat "$tmp/port")
[ -n "$ours_port" ] ||
  { echo "ssh_clone: the bench server did not start"; cat "$tmp/ours.log"; exit 1; }

# OpenSSH's sshd on a loopback port with a configuration of its own, for this user.
ssh-keygen -q -t ed25519 -N "" -C host -f "$tmp/sshd_host_key"
cp "$tmp/client.pub" "$tmp/authorized_keys"
if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
sshd_port=
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  cat >"$tmp/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $tmp/sshd_host_key
AuthorizedKeysFile $tmp/authorized_keys
PidFile $tmp/sshd.pid
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
AcceptEnv GIT_PROTOCOL
PrintMotd no
CONF
  "$sshd" -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 100); do
    grep -q "Server listening" "$tmp/sshd.log" 2>/dev/null && break
    sleep 0.05
  done
  if grep -q "Server listening" "$tmp/sshd.log"; then
    pids+=($sshd_pid)
    sshd_port=$port
    break
  fi
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
done
[ -n "$sshd_port" ] || { echo "ssh_clone: sshd did not start"; cat "$tmp/sshd.log"; exit 1; }

export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_SYSTEM=/dev/null
unset SSH_AUTH_SOCK
export GIT_SSH_COMMAND="ssh -F /dev/null -i $tmp/client -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -o BatchMode=yes -o LogLevel=ERROR"
ours_url="ssh://git@127.0.0.1:$ours_port/big.git"
sshd_url="ssh://$(id -un)@127.0.0.1:$sshd_port$repo"

# Seconds one bare clone takes.
clone_seconds() {
  rm -rf "$tmp/clone"
  local start end
  start=$(date +%s.%N)
  git clone -q --bare "$1" "$tmp/clone"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# A first clone of each warms the page cache; then the two alternate.
clone_seconds "$ours_url" >/dev/null
clone_seconds "$sshd_url" >/dev/null
: >"$tmp/ours.times"
: >"$tmp/sshd.times"
for _ in $(seq "$runs"); do
  clone_seconds "$ours_url" >>"$tmp/ours.times"
  clone_seconds "$sshd_url" >>"$tmp/sshd.times"
done
ours=$(median <"$tmp/ours.times")
theirs=$(median <"$tmp/sshd.times")
echo "clone of a ${size} MiB repository over ssh, median of $runs:"
echo "  this server:   ${ours} s   ($(paste -sd' ' "$tmp/ours.times"))"
echo "  OpenSSH sshd:  ${theirs} s   ($(paste -sd' ' "$tmp/sshd.times"))"
awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "  ratio:         %.2f (goal <= 1.25)\n", a / b}'
