#!/usr/bin/env bash
# Installs the service as a systemd service: the Release program (built as scripts/run.sh builds
# it, in build-run/) as /usr/local/bin/kavet, the unit packaging/kavet.service in
# /etc/systemd/system, the application folder /var/lib/kavet (0750) and the registry tree's key
# folder below /etc/kavet/registry. A second run replaces the program and the unit and leaves
# the application folder and the registry values alone. Nothing is started.
#
# Usage: install-service.sh [--root DIR]   (as root)
#   --root DIR (or DESTDIR=DIR) installs below DIR instead of / and leaves systemd alone.
#   KAVET_BIN installs that program instead of building one.
# Exit status: 0 installed; 1 refused or failed (nothing changed when refused); 2 bad usage.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: install-service.sh [--root DIR]" >&2
  exit 2
}
dest=${DESTDIR:-}
while (($#)); do
  case "$1" in
    --root)
      { (($# >= 2)) && [[ -n "$2" ]]; } || usage
      dest=$2
      shift 2
      ;;
    --root=?*)
      dest=${1#--root=}
      shift
      ;;
    *) usage ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "install-service.sh: run it as root (sudo bash scripts/install-service.sh): it writes" \
    "/usr/local/bin, /etc/systemd/system, /etc/kavet and /var/lib/kavet; nothing was changed" >&2
  exit 1
fi
if [[ -n "$dest" ]]; then
  [[ -d "$dest" || ! -e "$dest" ]] || { echo "install-service.sh: $dest is not a folder" >&2; exit 1; }
  mkdir -p "$dest"
  dest=$(cd "$dest" && pwd)
fi

if [[ -n "${KAVET_BIN:-}" ]]; then
  bin=$KAVET_BIN
  [[ -x "$bin" ]] || { echo "install-service.sh: KAVET_BIN=$bin is not a program" >&2; exit 1; }
else
  "$repo/scripts/build-service.sh"
  bin=$repo/build-run/src/kavet
fi

prog=/usr/local/bin/kavet
unit=/etc/systemd/system/kavet.service
app=/var/lib/kavet
key=/etc/kavet/registry/SOFTWARE/Velmora/KAVET
updated=0
[[ -e "$dest$prog" ]] && updated=1
# The program and the unit are replaced (a running service keeps its old program until it is
# restarted); the folders are made only when missing, so their contents stay as they are.
install -D -m 0755 -o root -g root "$bin" "$dest$prog"
install -D -m 0644 -o root -g root "$repo/packaging/kavet.service" "$dest$unit"
[[ -d "$dest$app" ]] || install -d -m 0750 -o root -g root "$dest$app"
# The service honours the registry tree only when root owns it and nobody else can write to it.
d=$dest/etc/kavet/registry
for part in "" /SOFTWARE /SOFTWARE/Velmora /SOFTWARE/Velmora/KAVET; do
  [[ -d "$d$part" ]] || install -d -m 0755 -o root -g root "$d$part"
done

mode() { printf '%04d' "$(stat -c %a "$dest$1")"; }
echo "Installed ${dest:+below $dest }(mode, path):"
echo "  $(mode $prog) $prog              the program"
echo "  $(mode $unit) $unit  the systemd unit"
echo "  $(mode $app) $app                  the application folder: database, logs/kavet.log, certs/"
echo "  $(mode $key) $key  the registry key (AllowAnonymousAuthentication, DisableAnalytics, DisableCloudLogs)"
if [[ -z "$dest" ]]; then
  if [[ -d /run/systemd/system ]]; then
    systemctl daemon-reload
    if ((updated)) && systemctl is-active --quiet kavet; then
      echo "The service runs the previous program until it is restarted: systemctl restart kavet"
    fi
  else
    echo "systemd does not run on this machine (PID 1 is $(cat /proc/1/comm)): the unit cannot start here."
  fi
fi
cat <<EOF

The web page's login (before the first start):
- integrated login: a Kerberos keytab with HTTP/<host> in /etc/krb5.keytab, and the users in the
  local group KavetUsers (groupadd KavetUsers; see the README's "The local web server"); without
  a keytab the service ends at start with "Create authenticator";
- or, for a single-user appliance, the login off (anyone on this machine who reaches the page is
  let in; the web server then listens on loopback only):
    printf 'dword:00000001' >$key/AllowAnonymousAuthentication
Start it, now and at every boot:   systemctl enable --now kavet
Then open https://<host>:7000/ (https://localhost:7000/ with the login off). The certificate made
at the first start ($app/certs) names localhost only (see the README's "The local web server").
Log: $app/logs/kavet.log (start-up failures also in journalctl -u kavet).
EOF
