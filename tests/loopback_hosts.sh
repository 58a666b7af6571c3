# Shared by the tests and benchmarks of bilevelize-folder --hosts (sourced): ssh servers of their
# own on 127.0.0.1, each with its own host key and port, a home, a temporary folder and a prefix
# holding the built tools, and a client key and configuration made for them. Needs $work (a
# scratch folder), $tool and $folder_command (the built tools), and skip <reason> (exits 77).
sshd=/usr/sbin/sshd

servers=""
stop_servers() {
  for pid in $servers; do kill "$pid" 2>/dev/null || true; done
  for pid in $servers; do wait "$pid" 2>/dev/null || true; done
  servers=""
}

# start_loopback_hosts <name>...: the client key and configuration, an sshd for each <name>, and
# PARALLEL_SSH and PARALLEL_HOME set for them; skips where sshd cannot run for this user, and
# where its logins fail for one.
start_loopback_hosts() {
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
  # The hosts' PATH: their prefix, then only the system's commands that their jobs need (perl and
  # rm for GNU parallel's wrapper, nproc for the check), so that a bilevelize installed on this
  # machine cannot stand in for a host's own.
  mkdir "$work/system-bin"
  for command in perl nproc rm; do ln -s "$(command -v "$command")" "$work/system-bin/"; done
  for name in "$@"; do start_host "$name"; done
  export PARALLEL_SSH="ssh -F $work/ssh_config"
  export PARALLEL_HOME="$work/parallel-home"
  for host in "$@"; do
    if ! said=$(timeout 30 ssh -F "$work/ssh_config" "$host" 'command -v bilevelize' 2>&1); then
      [ "$(id -u)" -eq 0 ] || skip "cannot log in to the test's own sshd: $said"
      echo "FAIL: no login to $host: $said"
      exit 1
    fi
  done
}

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
LogLevel VERBOSE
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
