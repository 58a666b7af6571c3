#!/bin/sh
# bilevelize-folder --hosts for real: two ssh servers of the test's own on 127.0.0.1 (their own
# host keys and ports, a key made for the test, a home, a temporary folder and a prefix holding
# the built tools for each "host"), a folder of awkward names run across both, and then checked:
# every line and every result's bytes against the tool run on this machine, the exit status and
# the count, both hosts left clean; and a host that lacks the tool, or that cannot be reached, is
# named before any image is sent. Traffic goes to the loopback address only; the servers are
# stopped on every way out, and every wait has a deadline.
#   Usage: hosts_test.sh <bilevelize-folder> <bilevelize> <make_fuzz_seeds>
# Exits 77 (skipped, with the reason) where ssh, sshd, GNU parallel or perl is missing
# (scripts/setup.sh hosts installs them), or where a user without root cannot run sshd.
set -eu
folder_command=$1 tool=$2 seeds=$3
. "$(dirname "$0")/folder_cases.sh"
sshd=/usr/sbin/sshd
skip() { echo "SKIP: $*"; exit 77; }
[ -x "$sshd" ] || skip "no $sshd (Debian: openssh-server; scripts/setup.sh hosts)"
for command in ssh ssh-keygen parallel perl timeout; do
  command -v "$command" >/dev/null || skip "no $command on the PATH (scripts/setup.sh hosts)"
done

work=$(mktemp -d)
servers=""
stop_servers() {
  for pid in $servers; do kill "$pid" 2>/dev/null || true; done
  for pid in $servers; do wait "$pid" 2>/dev/null || true; done
  servers=""
}
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
user=$(id -un)
# As root, sshd wants its privilege separation folder, which Debian's service would make.
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd

ssh-keygen -q -t ed25519 -N '' -C bilevelize-test -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
: >"$work/known_hosts"
cat >"$work/ssh_config" <<CONFIG
Host *
  HostName 127.0.0.1
  User $user
  IdentityFile $work/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
  ServerAliveInterval 5
  ServerAliveCountMax 3
  ControlMaster no
Host unreachable
  Port 1
CONFIG

# start_host <name>: a home, a temporary folder and a prefix with the built tools, and an sshd for
# them on a free port of 127.0.0.1, known to the client by its own host key.
start_host() {
  host=$work/$1
  mkdir -p "$host/home" "$host/tmp" "$host/prefix/bin"
  ln -s "$tool" "$host/prefix/bin/bilevelize"
  ln -s "$folder_command" "$host/prefix/bin/bilevelize-folder"
  ssh-keygen -q -t ed25519 -N '' -C "$1" -f "$host/host_key"
  for try in 1 2 3 4 5 6 7 8 9 10; do
    port=$(($(od -An -N2 -tu2 /dev/urandom) % 30000 + 20000))
    cat >"$host/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $host/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
SetEnv HOME=$host/home PATH=$host/prefix/bin:$work/system-bin TMPDIR=$host/tmp
CONFIG
    # Ended by timeout too, should this script itself be killed before it can stop them.
    timeout 900 "$sshd" -D -e -f "$host/sshd_config" 2>"$host/log" &
    pid=$!
    # Listening, or gone (a port taken, say): the log says which within the deadline.
    for wait in $(seq 300); do
      grep -q "Server listening" "$host/log" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if grep -q "Server listening" "$host/log"; then
      servers="$servers $pid"
      echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$host/host_key.pub")" >>"$work/known_hosts"
      printf 'Host %s\n  Port %s\n' "$1" "$port" >>"$work/ssh_config"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    grep -q "Address already in use" "$host/log" || break
  done
  reason="sshd did not start: $(tail -n 1 "$host/log")"
  [ "$(id -u)" -eq 0 ] || skip "$reason"
  echo "FAIL: $reason"
  exit 1
}
# The hosts' PATH: their prefix, then only the system's commands that their jobs need (perl and rm
# for GNU parallel's wrapper, nproc for the check), so that a bilevelize installed on this machine
# cannot stand in for a host's own.
mkdir "$work/system-bin"
for command in perl nproc rm; do ln -s "$(command -v "$command")" "$work/system-bin/"; done
start_host first
start_host second
export PARALLEL_SSH="ssh -F $work/ssh_config"
export PARALLEL_HOME="$work/parallel-home"
for host in first second; do
  if ! said=$(timeout 30 ssh -F "$work/ssh_config" "$host" 'command -v bilevelize' 2>&1); then
    [ "$(id -u)" -eq 0 ] || skip "cannot log in to the test's own sshd: $said"
    fail "no login to $host: $said"
    exit 1
  fi
done

mkdir "$work/seeds"
"$seeds" "$work/seeds" >/dev/null
make_awkward_folder "$work/in" "$work/seeds"
failed=$(expected_run "$work/in" "$tool" "$work/expected")
count_line="bilevelize-folder: $failed of $(wc -l <"$work/expected/lines") images failed; 2 entries passed over: 1 folder, 1 link to a folder"

# host_left_clean <name>: true when the host's home and temporary folder hold nothing.
host_left_clean() {
  left=$(find "$work/$1/home" "$work/$1/tmp" -mindepth 1 | head -n 5)
  [ -z "$left" ] || { echo "left on $1: $left"; return 1; }
}
logins() { grep -c "Accepted publickey" "$work/$1/log" || true; }

# Across both hosts, two jobs each: the lines and results of one machine, status 1 and the count.
status=0
timeout 300 "$folder_command" --hosts first,second "$work/in" "$work/out" 2 \
  >"$work/printed" 2>"$work/errors" || status=$?
check_whole_run "" "$work/expected" "$work/printed" "$work/out" "$status" \
  "$(tail -n 1 "$work/errors")" "$count_line"
for host in first second; do host_left_clean "$host" || fail "$host not left clean"; done
# GNU parallel chose where each image went: a host that it left idle (one login, the check's)
# gets the folder on its own, and must give the same.
for host in first second; do
  [ "$(logins "$host")" -lt 2 ] || continue
  echo "$host had no images: running the folder on it alone"
  status=0
  timeout 300 "$folder_command" --hosts "$host" "$work/in" "$work/out-$host" 1 \
    >"$work/printed" 2>"$work/errors" || status=$?
  LC_ALL=C sort "$work/printed" | cmp -s - "$work/expected/lines" || fail "$host alone: lines differ"
  same_results "$work/expected/results" "$work/out-$host" || fail "$host alone: results differ"
  [ "$status" -eq 1 ] || fail "$host alone: exit status $status, expected 1"
  [ "$(logins "$host")" -ge 2 ] || fail "$host alone: no image went to it"
  host_left_clean "$host" || fail "$host alone: not left clean"
done

# Checked first: a host without bilevelize on its PATH, and one that cannot be reached, are named
# in a line each, and nothing is sent.
rm "$work/second/prefix/bin/bilevelize"
before=$(logins first)
status=0
timeout 120 "$folder_command" --hosts first,second,unreachable "$work/in" "$work/unsent" \
  >"$work/printed" 2>"$work/errors" || status=$?
[ "$status" -eq 1 ] || fail "unfit hosts: exit status $status, expected 1"
[ ! -s "$work/printed" ] || fail "unfit hosts: images were run: $(cat "$work/printed")"
[ -z "$(ls -A "$work/unsent")" ] || fail "unfit hosts: results written"
grep -q '^bilevelize-folder: host "second" cannot take the job: no bilevelize on the PATH' \
  "$work/errors" || fail "unfit hosts: second not named: $(cat "$work/errors")"
grep -q '^bilevelize-folder: host "unreachable" cannot take the job: ssh ended with status 255' \
  "$work/errors" || fail "unfit hosts: unreachable not named: $(cat "$work/errors")"
[ "$(grep -c . "$work/errors")" -eq 2 ] || fail "unfit hosts: $(cat "$work/errors")"
[ "$(logins first)" -eq $((before + 1)) ] || fail "unfit hosts: images went to first"

# Without GNU parallel here, the same: a line that says so, and nothing sent.
status=0
timeout 120 env PATH="$work/system-bin" "$folder_command" --hosts first "$work/in" "$work/unsent" \
  >"$work/printed" 2>"$work/errors" || status=$?
[ "$status" -eq 1 ] && [ ! -s "$work/printed" ] && [ -z "$(ls -A "$work/unsent")" ] ||
  fail "no parallel: status $status, $(cat "$work/printed")"
grep -q "^bilevelize-folder: --hosts needs GNU parallel on this machine" "$work/errors" ||
  fail "no parallel: $(cat "$work/errors")"

stop_servers
for host in first second; do host_left_clean "$host" || fail "$host not left clean"; done
[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "folder command across hosts: all checks passed"
