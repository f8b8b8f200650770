#!/usr/bin/env bash
# scripts/install-service.sh into a scratch root: the program, the unit and the folders with
# their modes and owners, the unit's ExecStart (and the unit as systemd-analyze reads it), a
# second run that replaces the program and keeps the data, the refusal without root (nothing
# made) and bad usage. Where systemd runs, the installed unit is also started and stopped
# through systemctl under a name of its own, on a scratch folder and port.
#
# Usage: install-service-check.sh SCRATCH   (as root)
#   KAVET_BIN names the program to install (default: build/src/kavet). SCRATCH is emptied
#   first when an earlier run left it.
# Exit status: 0 every check passed; 1 one failed; 77 not root and CI is not set.
set -euo pipefail

e2e_name=install-service
marker=.kavet-e2e-install-service
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
kavet_bin="${KAVET_BIN:-$repo/build/src/kavet}"
installer=$repo/scripts/install-service.sh

[[ $# -eq 1 ]] || { echo "usage: install-service-check.sh SCRATCH" >&2; exit 2; }
[[ "$(id -u)" == 0 ]] || cannot_run "the installer needs root"
[[ -x "$kavet_bin" ]] || fail "no service at $kavet_bin (build kavet or set KAVET_BIN)"
command -v setpriv >/dev/null || cannot_run "no setpriv on PATH"
prepare_scratch "$1"
T="$scratch"
R=$T/root

# mode_owner PATH MODE: PATH has MODE and belongs to root:root.
mode_owner() {
  local got
  got=$(stat -c '%a %U:%G' "$1") || fail "missing: $1"
  [[ "$got" == "$2 root:root" ]] || fail "$1: $got, not $2 root:root"
}

# Without root: refused before anything is built or made. The copy sits in a folder that user
# may write to, beside a checkout it cannot build (the real one may be out of its reach).
nr=$(mktemp -d /tmp/kavet-install-check.XXXXXX)
trap 'rm -rf -- "$nr"' EXIT
mkdir -p "$nr/scripts" "$nr/packaging"
cp "$installer" "$nr/scripts/"
cp "$repo/packaging/kavet.service" "$nr/packaging/"
chown -R 65534:65534 "$nr"
code=0
setpriv --reuid=65534 --regid=65534 --clear-groups env -u KAVET_BIN \
  bash "$nr/scripts/install-service.sh" --root "$nr/root" >"$T/nonroot.out" 2>&1 || code=$?
((code == 1)) || fail "without root: exit $code: $(cat "$T/nonroot.out")"
grep -qF "run it as root" "$T/nonroot.out" || fail "without root: $(cat "$T/nonroot.out")"
[[ ! -e "$nr/root" && ! -e "$nr/build-run" ]] || fail "without root, something was made"

# Bad usage changes nothing either.
for args in "--root" "--bogus" "--root $T/nonroot.out"; do
  code=0
  # shellcheck disable=SC2086
  KAVET_BIN=$kavet_bin bash "$installer" $args >"$T/usage.out" 2>&1 || code=$?
  ((code == 1 || code == 2)) || fail "install-service.sh $args: exit $code"
  grep -qE "usage: install-service.sh|is not a folder" "$T/usage.out" || fail "$(cat "$T/usage.out")"
done
[[ ! -e "$R" ]] || fail "bad usage made $R"

# The first install.
KAVET_BIN=$kavet_bin bash "$installer" --root "$R" >"$T/first.out" 2>&1 ||
  fail "install: $(cat "$T/first.out")"
mode_owner "$R/usr/local/bin/kavet" 755
cmp -s "$kavet_bin" "$R/usr/local/bin/kavet" || fail "the installed program is not KAVET_BIN"
mode_owner "$R/etc/systemd/system/kavet.service" 644
cmp -s "$repo/packaging/kavet.service" "$R/etc/systemd/system/kavet.service" || fail "unit differs"
mode_owner "$R/var/lib/kavet" 750
for d in etc/kavet/registry etc/kavet/registry/SOFTWARE etc/kavet/registry/SOFTWARE/Velmora \
  etc/kavet/registry/SOFTWARE/Velmora/KAVET; do
  mode_owner "$R/$d" 755
done
unit=$R/etc/systemd/system/kavet.service
[[ "$(grep '^ExecStart=' "$unit")" == "ExecStart=/usr/local/bin/kavet" ]] || fail "$(grep ExecStart "$unit")"
grep -qx 'Environment=KAVET_APP_DIR=/var/lib/kavet' "$unit" || fail "no application folder in the unit"
grep -qx 'Restart=always' "$unit" || fail "no restart after a proxy change's clean exit"
for text in "systemctl enable --now kavet" "/etc/krb5.keytab" \
  "printf 'dword:00000001' >/etc/kavet/registry/SOFTWARE/Velmora/KAVET/AllowAnonymousAuthentication" \
  "/var/lib/kavet/logs/kavet.log" "Installed below $R"; do
  grep -qF -- "$text" "$T/first.out" || fail "the installer does not say \"$text\": $(cat "$T/first.out")"
done
# systemd's own reading of the installed unit: no unknown key or bad value (a copy whose program
# is the one below the scratch root; verify fails only on a missing program, it warns on the rest).
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$T/verify"
  sed "s|^ExecStart=/usr/local/bin/kavet|ExecStart=$R/usr/local/bin/kavet|" "$unit" >"$T/verify/kavet.service"
  systemd-analyze verify --man=no "$T/verify/kavet.service" >"$T/verify.out" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$T/verify.out")"
  [[ ! -s "$T/verify.out" ]] || fail "systemd-analyze verify: $(cat "$T/verify.out")"
fi

# A second run with another program replaces it and keeps the data, the registry values and the
# application folder as the administrator left it.
mkdir -p "$R/var/lib/kavet/db"
chmod 0700 "$R/var/lib/kavet"
printf 'data' >"$R/var/lib/kavet/db/db.sqlite"
printf 'dword:00000001' >"$R/etc/kavet/registry/SOFTWARE/Velmora/KAVET/AllowAnonymousAuthentication"
cp "$kavet_bin" "$T/kavet2"
printf 'x' >>"$T/kavet2"
KAVET_BIN=$T/kavet2 bash "$installer" --root "$R" >"$T/second.out" 2>&1 ||
  fail "second install: $(cat "$T/second.out")"
cmp -s "$T/kavet2" "$R/usr/local/bin/kavet" || fail "the second run did not replace the program"
mode_owner "$R/usr/local/bin/kavet" 755
[[ "$(cat "$R/var/lib/kavet/db/db.sqlite")" == data ]] || fail "the data changed"
[[ "$(cat "$R/etc/kavet/registry/SOFTWARE/Velmora/KAVET/AllowAnonymousAuthentication")" == dword:00000001 ]] ||
  fail "the registry value changed"
mode_owner "$R/var/lib/kavet" 700

# Where systemd runs: the installed unit under a name of its own, on scratch folders and a port
# of its own, started and stopped through systemctl (a runtime unit, gone at the next boot).
if [[ ! -d /run/systemd/system ]]; then
  say "systemd does not run here (PID 1 is $(cat /proc/1/comm)): no start through systemctl"
  say "PASS"
  exit 0
fi
name=kavet-check-$$
run_unit=/run/systemd/system/$name.service
P=17$((RANDOM % 900 + 100))
anonymous_login_registry "$T"
mkdir -p "$T/sd-app"
sed -e "s|^ExecStart=.*|ExecStart=$kavet_bin -port $P|" \
  -e "s|^Environment=KAVET_APP_DIR=.*|Environment=KAVET_APP_DIR=$T/sd-app KAVET_REGISTRY_ROOT=$KAVET_REGISTRY_ROOT XDG_DATA_HOME=$T/xdg|" \
  "$unit" >"$run_unit"
trap 'systemctl stop "$name" >/dev/null 2>&1; rm -f "$run_unit"; systemctl daemon-reload; rm -rf -- "$nr"' EXIT
systemctl daemon-reload
systemctl start "$name" || fail "systemctl start: $(systemctl status "$name" 2>&1 | tail -5)"
ok=0
for _ in $(seq 600); do
  [[ "$(curl -sk --noproxy "*" --max-time 2 "https://127.0.0.1:$P/healthz")" == ok ]] && { ok=1; break; }
  sleep 0.1
done
((ok)) || fail "the unit's service did not answer: $(journalctl -u "$name" -n 5 --no-pager 2>&1)"
systemctl stop "$name"
systemctl is-active --quiet "$name" && fail "still active after stop"
grep -qF "Stopping KAVET service." "$T/sd-app/logs/kavet.log" || fail "no orderly stop in the log"
say "PASS"
