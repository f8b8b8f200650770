#!/usr/bin/env bash
# Starts an MIT Kerberos KDC as the test peer of the integrated login. It runs only inside a
# private network and mount namespace (scripts/netns-run.sh), as root, and writes nothing outside
# DIR: the realm KAVET.TEST on 127.0.0.1 port 8800 with its own krb5.conf and kdc.conf, the
# principals alice, bob, carol and dave with random passwords, HTTP/localhost@KAVET.TEST in
# DIR/http.keytab, HTTP/other.localhost@KAVET.TEST (a service the keytab does not hold), and
# copies of /etc/passwd and /etc/group bind-mounted over the originals in the caller's mount
# namespace: alice in group KavetUsers, bob in Administrators, carol in neither; dave has no
# local account. Every process of that namespace (the service under test, its tests) sees them.
#
# Usage: kdc.sh DIR [--owner PID]   start; writes DIR/env (shell assignments): KRB5_CONFIG,
#                                   KRB5_KTNAME, KRB5RCACHEDIR (exported), PEER_KDC_PID,
#                                   PEER_REALM and PEER_PW_ALICE ... PEER_PW_DAVE
#        kdc.sh --kinit DIR USER    a ticket for USER in KRB5CCNAME=FILE:DIR/cc.USER
#        kdc.sh --stop DIR          stops the KDC and removes the account overlay
# With --owner the KDC also stops once that process has ended (a test that crashed leaves no
# server behind). Exit status 3: the Kerberos packages are missing (scripts/install-deps.sh).
set -euo pipefail

REALM=KAVET.TEST
PORT=8800
USERS=(alice bob carol dave)

die() {
  echo "kdc.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: kdc.sh DIR [--owner PID] | --kinit DIR USER | --stop DIR" >&2
  exit 2
}

# shellcheck source-path=SCRIPTDIR source=peerlib.sh
. "$(dirname "${BASH_SOURCE[0]}")/peerlib.sh"

# Whether PATH is a mount point of this mount namespace.
mounted_at() {
  awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo
}

action=start
dir=""
owner=""
kinit_user=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --stop) action=stop ;;
    --kinit)
      action=kinit
      [[ $# -gt 2 ]] || usage
      dir="$2"
      kinit_user="$3"
      shift 2
      ;;
    --owner) [[ $# -gt 1 ]] || usage; owner="$2"; shift ;;
    -*) echo "kdc.sh: unknown option $1" >&2; usage ;;
    *) [[ -z "$dir" ]] || usage; dir="$1" ;;
  esac
  shift
done
[[ -n "$dir" ]] || usage
[[ -z "$owner" || "$owner" =~ ^[0-9]+$ ]] || die "--owner needs a process ID"
if [[ -d "$dir" ]]; then dir="$(cd "$dir" && pwd)"; fi

stop_peer() {
  stop_pid_file "$dir/kdc.pid"
  # Only the overlay this script made: its record names the mount points.
  if [[ -f "$dir/overlay" ]]; then
    while read -r target; do
      if mounted_at "$target"; then umount "$target" || true; fi
    done <"$dir/overlay"
    rm -f "$dir/overlay"
  fi
}

case "$action" in
  stop)
    [[ -d "$dir" ]] || exit 0
    stop_peer
    exit 0
    ;;
  kinit)
    [[ -f "$dir/env" ]] || die "no peer in $dir"
    # shellcheck disable=SC1091
    . "$dir/env"
    var="PEER_PW_${kinit_user^^}"
    [[ -n "${!var:-}" ]] || die "no user $kinit_user in $dir"
    export KRB5_CONFIG
    printf '%s\n' "${!var}" | KRB5CCNAME="FILE:$dir/cc.$kinit_user" kinit "$kinit_user@$REALM" >/dev/null
    exit 0
    ;;
esac

# The host's files must never change: refuse to run in the host's namespaces.
in_private_namespace mnt && in_private_namespace net ||
  die "refusing to run outside private network and mount namespaces (use scripts/netns-run.sh)"
[[ $EUID -eq 0 ]] || die "needs root"
for tool in /usr/sbin/krb5kdc /usr/sbin/kdb5_util /usr/sbin/kadmin.local /usr/bin/kinit; do
  if [[ ! -x "$tool" ]]; then
    echo "kdc.sh: $tool is missing: install krb5-kdc, krb5-admin-server and krb5-user (scripts/install-deps.sh)" >&2
    exit 3
  fi
done

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
stop_peer
rm -rf "${dir:?}/db" "$dir/accounts" "$dir/http.keytab" "$dir"/cc.* "$dir/env" "$dir"/*.log \
  "$dir/rcache"
mkdir -m 0700 "$dir/db"
mkdir -m 0755 "$dir/accounts"
mkdir -m 0700 "$dir/rcache"

cat >"$dir/krb5.conf" <<EOF
[libdefaults]
	default_realm = $REALM
	dns_lookup_kdc = false
	dns_lookup_realm = false
	rdns = false
	dns_canonicalize_hostname = false
	udp_preference_limit = 1
[realms]
	$REALM = {
		kdc = 127.0.0.1:$PORT
	}
EOF
cat >"$dir/kdc.conf" <<EOF
[kdcdefaults]
	kdc_ports = $PORT
	kdc_tcp_ports = $PORT
[realms]
	$REALM = {
		database_name = $dir/db/principal
		key_stash_file = $dir/db/stash
		acl_file = $dir/db/kadm5.acl
	}
[logging]
	kdc = FILE:$dir/kdc.log
	admin_server = FILE:$dir/kadmin.log
	default = FILE:$dir/krb5.log
EOF
: >"$dir/db/kadm5.acl"
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"

random_text() { head -c 18 /dev/urandom | base64 | tr '+/' 'xy'; }

kdb5_util create -s -r "$REALM" -P "$(random_text)" >"$dir/kdb5_util.log" 2>&1 ||
  { cat "$dir/kdb5_util.log" >&2; die "kdb5_util create failed"; }
declare -A pw
for u in "${USERS[@]}"; do
  pw[$u]="$(random_text)"
  kadmin.local -q "addprinc -pw ${pw[$u]} $u@$REALM" >>"$dir/kadmin.log" 2>&1 ||
    die "cannot add $u (see $dir/kadmin.log)"
done
for p in "HTTP/localhost@$REALM" "HTTP/other.localhost@$REALM"; do
  kadmin.local -q "addprinc -randkey $p" >>"$dir/kadmin.log" 2>&1 || die "cannot add $p"
done
kadmin.local -q "ktadd -k $dir/http.keytab HTTP/localhost@$REALM" >>"$dir/kadmin.log" 2>&1 ||
  die "cannot write the keytab (see $dir/kadmin.log)"
chmod 0600 "$dir/http.keytab"

# The local accounts, in copies that only this mount namespace sees.
strip() { grep -Ev "^(alice|bob|carol|dave|KavetUsers|Administrators):" "$1" || true; }
strip /etc/passwd >"$dir/accounts/passwd"
strip /etc/group >"$dir/accounts/group"
{
  echo "alice:x:2961:2961:Kavet login user:/nonexistent:/usr/sbin/nologin"
  echo "bob:x:2962:2962:Kavet login administrator:/nonexistent:/usr/sbin/nologin"
  echo "carol:x:2963:2963:Kavet login outsider:/nonexistent:/usr/sbin/nologin"
} >>"$dir/accounts/passwd"
{
  echo "alice:x:2961:"
  echo "bob:x:2962:"
  echo "carol:x:2963:"
  echo "KavetUsers:x:2971:alice"
  echo "Administrators:x:2972:bob"
} >>"$dir/accounts/group"
chmod 0644 "$dir/accounts/passwd" "$dir/accounts/group"
: >"$dir/overlay"
for f in passwd group; do
  mount --bind "$dir/accounts/$f" "/etc/$f"
  echo "/etc/$f" >>"$dir/overlay"
done

setsid /usr/sbin/krb5kdc -n -P "$dir/kdc.pid.krb5kdc" >>"$dir/kdc.log" 2>&1 </dev/null &
pid=$!
echo "$pid" >"$dir/kdc.pid"
for _ in $(seq 200); do
  alive "$pid" || { cat "$dir/kdc.log" >&2; stop_peer; die "krb5kdc ended at start"; }
  if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then break; fi
  sleep 0.05
done
(exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null || { stop_peer; die "krb5kdc does not listen on port $PORT"; }
if [[ -n "$owner" ]]; then
  setsid bash -c 'while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
                  kill "$2" 2>/dev/null' _ "$owner" "$pid" >/dev/null 2>&1 </dev/null &
fi

{
  # Exported: kinit, curl and the service started from a shell that sources the file find the
  # realm, the keytab and a replay cache inside DIR.
  printf 'export KRB5_CONFIG=%q\n' "$dir/krb5.conf"
  printf 'export KRB5_KTNAME=%q\n' "$dir/http.keytab"
  printf 'export KRB5RCACHEDIR=%q\n' "$dir/rcache"
  printf 'PEER_KDC_PID=%q\n' "$pid"
  printf 'PEER_REALM=%q\n' "$REALM"
  for u in "${USERS[@]}"; do printf 'PEER_PW_%s=%q\n' "${u^^}" "${pw[$u]}"; done
} >"$dir/env"
chmod 0600 "$dir/env"
