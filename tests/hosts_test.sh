#!/bin/sh
# bilevelize-folder --hosts for real: two ssh servers of the test's own on 127.0.0.1 (their own
# host keys and ports, a key made for the test, a home, a temporary folder and a prefix holding
# the built tools for each "host"), a folder of awkward names run across both, and then checked:
# every line and every result's bytes against the tool run on this machine, the exit status and
# the count, both hosts left clean; a tree stopped with SIGTERM (what came back kept, the rest
# counted, nothing left here or there) and finished with --resume as one run here; and a host
# that lacks the tool, or that cannot be reached, is named before any image is sent. Traffic goes to the loopback address only; the servers are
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
trap 'stop_servers; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
. "$(dirname "$0")/loopback_hosts.sh"
start_loopback_hosts first second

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
# The sessions a host has started (its sshd's log at VERBOSE), its check's among them.
sessions() { grep -c "Starting session: command" "$work/$1/log" || true; }

# Across both hosts, two jobs each: the lines and results of one machine, status 1 and the count.
logins_before_first=$(logins first) logins_before_second=$(logins second)
sessions_before_first=$(sessions first) sessions_before_second=$(sessions second)
status=0
timeout 300 "$folder_command" --hosts first,second "$work/in" "$work/out" 2 \
  >"$work/printed" 2>"$work/errors" || status=$?
check_whole_run "" "$work/expected" "$work/printed" "$work/out" "$status" \
  "$(tail -n 1 "$work/errors")" "$count_line"
for host in first second; do host_left_clean "$host" || fail "$host not left clean"; done
# Each host's sessions shared the connection of its check: one login a host for the run, where
# this machine's temporary folder leaves room for ssh's socket names (a short TMPDIR).
temporary=${TMPDIR:-/tmp}
if [ ${#temporary} -le 40 ]; then
  for host in first second; do
    eval "before=\$logins_before_$host"
    [ "$(($(logins "$host") - before))" -eq 1 ] ||
      fail "$host: $(($(logins "$host") - before)) logins in one run, expected 1"
  done
fi
# GNU parallel chose where each image went: a host that it left idle (one session, the check's)
# gets the folder on its own, and must give the same.
for host in first second; do
  eval "before=\$sessions_before_$host"
  [ "$(($(sessions "$host") - before))" -lt 2 ] || continue
  echo "$host had no images: running the folder on it alone"
  status=0
  timeout 300 "$folder_command" --hosts "$host" "$work/in" "$work/out-$host" 1 \
    >"$work/printed" 2>"$work/errors" || status=$?
  LC_ALL=C sort "$work/printed" | cmp -s - "$work/expected/lines" || fail "$host alone: lines differ"
  same_results "$work/expected/results" "$work/out-$host" || fail "$host alone: results differ"
  [ "$status" -eq 1 ] || fail "$host alone: exit status $status, expected 1"
  [ "$(($(sessions "$host") - before))" -ge 3 ] || fail "$host alone: no image went to it"
  host_left_clean "$host" || fail "$host alone: not left clean"
done

# Stopped with SIGTERM while the hosts serve, the command ends GNU parallel and every session: no
# process of the run is left, here or on the hosts, once the hosts have noticed (a deadline of a
# minute), and a host's next session leaves it clean (what a session ended as it started leaves,
# GNU parallel's script for its job, goes once it has lain there for ten seconds). What came back
# is put in place with its line, standard error counts what was not done, the status is
# SIGTERM's, and --resume over the hosts then ends with the output tree of one run here (-r, half
# of the pages in a subfolder).
mkdir -p "$work/large/box"
for page in $(seq 40); do
  folder=$work/large
  [ "$page" -le 20 ] || folder=$work/large/box
  { printf 'P5\n3000 3000\n255\n'; head -c 9000000 /dev/urandom; } >"$folder/page-$page.pgm"
done
# on_hosts: the processes that run for the hosts (their environment names a host's folder) or
# are the command's GNU parallel (its command line names the hosts' ssh configuration).
on_hosts() {
  for process in /proc/[0-9]*; do
    if grep -qsE "$work/(first|second)/tmp" "$process/environ" ||
      grep -qsF "$work/ssh_config" "$process/cmdline"; then
      echo "$(basename "$process"): $(tr '\0' ' ' <"$process/cmdline" 2>/dev/null || true)"
    fi
  done
}
timeout 300 "$folder_command" --hosts first,second -r "$work/large" "$work/stopped" \
  >"$work/stopped.printed" 2>"$work/stopped.errors" &
# Once a host serves: its session's private folder is there. Looked for by name, not by a scan of
# every process, which on a loaded machine can take longer than the whole run.
serving_on_hosts() {
  for folder in "$work"/first/tmp/bilevelize-serve.* "$work"/second/tmp/bilevelize-serve.*; do
    [ ! -e "$folder" ] || return 0
  done
  return 1
}
signal_when TERM $! serving_on_hosts
[ "$status" -eq 143 ] ||
  fail "stopped: exit status $status, expected 143 (SIGTERM): $(cat "$work/stopped.errors")"
left=$(left_after 600 on_hosts)
[ -z "$left" ] || fail "stopped: processes left: $left"
[ -z "$(temporaries_in "$work/stopped")" ] ||
  fail "stopped: temporary files left: $(temporaries_in "$work/stopped")"
printed=$(wc -l <"$work/stopped.printed")
[ "$(cat "$work/stopped.errors")" = \
  "bilevelize-folder: stopped by SIGTERM: $((40 - printed)) of 40 images not done" ] ||
  fail "stopped: standard error: $(cat "$work/stopped.errors")"
[ "$(find "$work/stopped" -type f | wc -l)" -eq "$(grep -c ': threshold=' "$work/stopped.printed")" ] ||
  fail "stopped: results without their lines: $(cat "$work/stopped.printed")"
"$folder_command" -r "$work/large" "$work/large-here" >/dev/null
status=0
timeout 300 "$folder_command" --hosts first,second -r --resume "$work/large" "$work/stopped" \
  >/dev/null 2>"$work/resumed.errors" || status=$?
[ "$status" -eq 0 ] || fail "resumed: exit status $status: $(cat "$work/resumed.errors")"
diff -r "$work/large-here" "$work/stopped" >/dev/null ||
  fail "resumed: the output trees differ: $(diff -r "$work/large-here" "$work/stopped" || true)"
sleep 11
rm -r "$work/large"
mkdir "$work/large"
cp "$work/in/grey.png" "$work/large/"
for host in first second; do
  timeout 300 "$folder_command" --hosts "$host" "$work/large" "$work/after-stop-$host" \
    >/dev/null 2>&1 || fail "after the stop, on $host: exit status $?"
  host_left_clean "$host" || fail "stopped: $host not left clean"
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
