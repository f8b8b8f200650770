#!/usr/bin/env bash
# Starts Debian's OpenSSH server as a test peer. It runs only inside a private mount namespace
# (scripts/netns-run.sh), and sshd gets a further mount namespace of its own, so nothing it
# changes reaches the host or the caller: there /run is a tmpfs with /run/sshd, and copies of
# /etc/passwd, /etc/shadow and /etc/group that hold a test user are bind-mounted over the
# originals. Everything else lives in DIR: the throwaway host key, a plain client key, a client
# key with a passphrase, the password, the account files, the configuration, the log and the
# user's home folder. With --sudo, sshd's namespace also sees a sudoers file that lets the test
# user run anything as root without a password (over /etc/sudoers, so the host's rules never
# change); with --noisy-rc the user's .bashrc prints a line on every command it starts, as
# banners of real login shells do (file transfers excepted: the SCP protocol itself cannot
# bear extra output).
#
# Usage: sshd.sh DIR [--port N] [--listen ADDR] [--no-password-auth] [--no-pubkey-auth]
#                    [--kex ALG] [--owner PID] [--sudo] [--noisy-rc] [--max-startups SPEC]
#        sshd.sh --rekey DIR     (a new host key, then a restart with the same settings)
#        sshd.sh --stop DIR
# On start it writes DIR/env (shell assignments): PEER_HOST, PEER_PORT, PEER_USER, PEER_HOME,
# PEER_PASSWORD_FILE, PEER_KEY_FILE, PEER_ENC_KEY_FILE, PEER_ENC_KEY_PASSPHRASE_FILE and
# PEER_PID_FILE. The test user's home folder is DIR/home, so the folders above DIR must be
# searchable by other users. With --owner the server also stops once that process has ended
# (a test that crashed leaves no server behind).
set -euo pipefail

# shellcheck source-path=SCRIPTDIR source=peerlib.sh
. "$(dirname "${BASH_SOURCE[0]}")/peerlib.sh"

# Inside sshd's own mount namespace (made by unshare just before): its /run, its account
# files, then the command.
if [[ "${1:-}" == "--in-sshd-namespace" ]]; then
  in_private_namespace mnt || { echo "sshd.sh: not in a private mount namespace" >&2; exit 1; }
  dir="$2"
  shift 2
  mount -t tmpfs -o mode=0755 kavet-peer /run
  mkdir -m 0755 /run/sshd
  for f in passwd shadow group; do
    mount --bind "$dir/accounts/$f" "/etc/$f"
  done
  if [[ -f "$dir/sudoers" ]]; then
    [[ -e /etc/sudoers ]] || { echo "sshd.sh: sudo is not installed" >&2; exit 1; }
    mount --bind "$dir/sudoers" /etc/sudoers
  fi
  exec "$@"
fi

self="$(readlink -f "${BASH_SOURCE[0]}")"
PEER_USER=kvtest
PEER_UID=2917

die() {
  echo "sshd.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: sshd.sh DIR [--port N] [--listen ADDR] [--no-password-auth] [--no-pubkey-auth] [--kex ALG] [--owner PID] [--sudo] [--noisy-rc] [--max-startups SPEC]" >&2
  echo "       sshd.sh --rekey DIR | --stop DIR" >&2
  exit 2
}

action=start
dir=""
port=2222
listen=127.0.0.1
password_auth=yes
pubkey_auth=yes
kex=""
owner=""
sudo=no
noisy_rc=no
max_startups=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rekey) action=rekey ;;
    --stop) action=stop ;;
    --port) [[ $# -gt 1 ]] || usage; port="$2"; shift ;;
    --listen) [[ $# -gt 1 ]] || usage; listen="$2"; shift ;;
    --no-password-auth) password_auth=no ;;
    --no-pubkey-auth) pubkey_auth=no ;;
    --kex) [[ $# -gt 1 ]] || usage; kex="$2"; shift ;;
    --owner) [[ $# -gt 1 ]] || usage; owner="$2"; shift ;;
    --sudo) sudo=yes ;;
    --noisy-rc) noisy_rc=yes ;;
    --max-startups) [[ $# -gt 1 ]] || usage; max_startups="$2"; shift ;;
    -*) echo "sshd.sh: unknown option $1" >&2; usage ;;
    *) [[ -z "$dir" ]] || usage; dir="$1" ;;
  esac
  shift
done
[[ -n "$dir" ]] || usage
[[ "$port" =~ ^[0-9]+$ ]] || die "--port needs a number"
[[ -z "$owner" || "$owner" =~ ^[0-9]+$ ]] || die "--owner needs a process ID"
if [[ -d "$dir" ]]; then dir="$(cd "$dir" && pwd)"; fi

# The host's files must never change: refuse to run in the host's mount namespace.
in_private_namespace mnt ||
  die "refusing to run outside a private mount namespace (use scripts/netns-run.sh)"
[[ $EUID -eq 0 ]] || die "needs root"

stop_server() { stop_pid_file "$dir/sshd.pid"; }

# Waits until the server takes connections on its address.
wait_listening() {
  local host="$1" pid="$2"
  for _ in $(seq 200); do
    alive "$pid" || { cat "$dir/sshd.log" >&2; die "sshd ended at start"; }
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  die "sshd does not listen on $host port $port"
}

start_server() {
  # shellcheck disable=SC1091
  . "$dir/settings"
  setsid unshare --mount --propagation private -- bash "$self" --in-sshd-namespace "$dir" \
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" >>"$dir/sshd.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$dir/sshd.pid"
  wait_listening "$listen" "$pid"
  if [[ -n "${owner:-}" ]]; then
    printf '%s' "$owner" >"$dir/owner"
  elif [[ -f "$dir/owner" ]]; then
    owner="$(cat "$dir/owner")"
  fi
  if [[ -n "${owner:-}" ]]; then
    setsid bash -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
                    kill "$2" 2>/dev/null' _ "$owner" "$pid" >/dev/null 2>&1 </dev/null &
  fi
}

case "$action" in
  stop)
    stop_server
    exit 0
    ;;
  rekey)
    [[ -f "$dir/settings" ]] || die "no peer in $dir"
    stop_server
    rm -f "$dir/host_key" "$dir/host_key.pub"
    ssh-keygen -q -t ed25519 -N '' -C kavet-peer-host -f "$dir/host_key"
    start_server
    exit 0
    ;;
esac

command -v /usr/sbin/sshd >/dev/null || die "openssh-server is not installed (scripts/install-deps.sh)"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
chmod 0755 "$dir"

# The user must reach its home folder (DIR/home) through every folder above it.
d="$dir"
while [[ "$d" != "/" ]]; do
  mode=$(stat -c '%a' "$d")
  (( (8#$mode & 1) != 0 )) || die "the test user cannot reach $dir/home: $d is not searchable by others (chmod o+x)"
  d="$(dirname "$d")"
done

# The test user, in copies of the account files that only sshd's namespace sees.
home="$dir/home"
mkdir -p "$home" "$dir/accounts"
chown "$PEER_UID:$PEER_UID" "$home"
chmod 0755 "$home"
password="$(head -c 18 /dev/urandom | base64 | tr '+/' 'xy')"
printf '%s' "$password" >"$dir/password"
chmod 0600 "$dir/password"
hash="$(openssl passwd -6 -stdin <<<"$password")"
for f in passwd shadow group; do
  grep -v "^$PEER_USER:" "/etc/$f" >"$dir/accounts/$f" || true
done
echo "$PEER_USER:x:$PEER_UID:$PEER_UID:Kavet test user:$home:/bin/bash" >>"$dir/accounts/passwd"
echo "$PEER_USER:$hash:19000:0:99999:7:::" >>"$dir/accounts/shadow"
echo "$PEER_USER:x:$PEER_UID:" >>"$dir/accounts/group"
chmod 0644 "$dir/accounts/passwd" "$dir/accounts/group"
chmod 0600 "$dir/accounts/shadow"

# Root rights through sudo, seen only inside sshd's namespace.
rm -f "$dir/sudoers"
if [[ "$sudo" == yes ]]; then
  [[ -e /etc/sudoers ]] || die "sudo is not installed (scripts/install-deps.sh)"
  {
    echo 'Defaults env_reset'
    echo 'Defaults secure_path="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"'
    echo 'root ALL=(ALL:ALL) ALL'
    echo "$PEER_USER ALL=(ALL) NOPASSWD: ALL"
  } >"$dir/sudoers"
  chown root:root "$dir/sudoers"
  chmod 0440 "$dir/sudoers"
fi

# A login shell that talks: one line on standard output before every command but scp's.
rm -f "$home/.bashrc"
if [[ "$noisy_rc" == yes ]]; then
  cat >"$home/.bashrc" <<'RC'
case "${BASH_EXECUTION_STRING:-}" in
  scp\ *) ;;
  *) echo "Welcome to the Velmora test peer" ;;
esac
RC
  chown "$PEER_UID:$PEER_UID" "$home/.bashrc"
fi

# Keys: a throwaway host key, a plain client key and one with a passphrase.
rm -f "$dir/host_key" "$dir/host_key.pub" "$dir/client_key" "$dir/client_key.pub" \
  "$dir/client_enc_key" "$dir/client_enc_key.pub"
ssh-keygen -q -t ed25519 -N '' -C kavet-peer-host -f "$dir/host_key"
ssh-keygen -q -t ed25519 -N '' -C kavet-peer-client -f "$dir/client_key"
passphrase="$(head -c 12 /dev/urandom | base64 | tr '+/' 'xy')"
printf '%s' "$passphrase" >"$dir/client_enc_key_passphrase"
chmod 0600 "$dir/client_enc_key_passphrase"
ssh-keygen -q -t ed25519 -N "$passphrase" -C kavet-peer-client-enc -f "$dir/client_enc_key"
cat "$dir/client_key.pub" "$dir/client_enc_key.pub" >"$dir/authorized_keys"
chmod 0644 "$dir/authorized_keys"

{
  echo "Port $port"
  echo "ListenAddress $listen"
  echo "HostKey $dir/host_key"
  echo "PidFile $dir/sshd.pid"
  echo "UsePAM no"
  echo "StrictModes no"
  echo "PasswordAuthentication $password_auth"
  echo "PubkeyAuthentication $pubkey_auth"
  echo "KbdInteractiveAuthentication no"
  echo "PermitRootLogin no"
  echo "AllowUsers $PEER_USER"
  echo "AuthorizedKeysFile $dir/authorized_keys"
  echo "Subsystem sftp internal-sftp"
  if [[ -n "$kex" ]]; then echo "KexAlgorithms $kex"; fi
  # Many workers at once (benchmarks) exceed sshd's default of 10 unauthenticated connections.
  if [[ -n "$max_startups" ]]; then echo "MaxStartups $max_startups"; fi
} >"$dir/sshd_config"
unshare --mount --propagation private -- bash "$self" --in-sshd-namespace "$dir" \
  /usr/sbin/sshd -t -f "$dir/sshd_config" || die "sshd refuses the configuration"
printf 'listen=%q\nport=%q\n' "$listen" "$port" >"$dir/settings"

stop_server
: >"$dir/sshd.log"
start_server

{
  printf 'PEER_HOST=%q\n' "$listen"
  printf 'PEER_PORT=%q\n' "$port"
  printf 'PEER_USER=%q\n' "$PEER_USER"
  printf 'PEER_HOME=%q\n' "$home"
  printf 'PEER_PASSWORD_FILE=%q\n' "$dir/password"
  printf 'PEER_KEY_FILE=%q\n' "$dir/client_key"
  printf 'PEER_ENC_KEY_FILE=%q\n' "$dir/client_enc_key"
  printf 'PEER_ENC_KEY_PASSPHRASE_FILE=%q\n' "$dir/client_enc_key_passphrase"
  printf 'PEER_PID_FILE=%q\n' "$dir/sshd.pid"
} >"$dir/env"
