#!/usr/bin/env bash
# Installs the Debian packages the build, the service and the tests need. Idempotent: runs
# apt-get only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold
  libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev libboost-dev libssh-dev
  nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libarchive-dev zlib1g-dev
  libxlsxwriter-dev libre2-dev libprotobuf-dev protobuf-compiler libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Test peers: the SSH server and a SOCKS5 proxy (scripts/peers/), openssl for the peer's
  # password hash.
  openssh-server microsocks openssl
  # The SSH peer's --sudo mode (the collection script re-runs itself under sudo).
  sudo
  # The collection scripts' tools and their tests: namespaces (unshare, setpriv), ip/ss, ps/top,
  # netstat, lsof, lsblk/lscpu, curl for the metadata steps, jq for the checks.
  util-linux iproute2 procps net-tools lsof curl tar gzip hostname jq
  # capsh, to check the ping sweep without the raw-socket right.
  libcap2-bin
  # AWS: botocore's service models (the shape table check) and its signer (the SigV4 oracle);
  # moto itself comes with the machine's Python through pip (scripts/peers/moto.sh).
  python3-botocore
  # The live Apache peer of the Apache extractor's tests (started inside netns-run.sh), with
  # WordPress (and so PHP) for a site below it.
  apache2 wordpress
  # The vCenter test peer (scripts/peers/vcsim/): Go and the vSphere simulator's packaged
  # sources, which bring their Go dependencies.
  golang-go golang-github-vmware-govmomi-dev
  # The workbook writer of the RVTools fixture (scripts/fixtures/rvtools_gen.py, Debian's python3).
  python3-openpyxl
  # The browser that renders the HTML reports in their tests (headless).
  chromium
  # Unicode normalization (NFC) of the XLSX report's cut texts; the XLSX report's second reader
  # (headless LibreOffice converts a test workbook to ODS).
  libutf8proc-dev libreoffice-calc-nogui
  # Browser checks of the web server's pages (headless, driven from Debian's python3).
  chromium-driver python3-selenium
  # The integrated login (MIT GSSAPI) and its Kerberos test peer (scripts/peers/kdc.sh): a KDC,
  # its database tools and the client's kinit.
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user
  # The second reader of the frames-export archive in its tests (unzip -t).
  unzip
)
# The web application's build: Debian's nodejs and npm only when the machine has no node or npm
# (a nodejs that brings its own npm conflicts with Debian's npm package).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi
# Extra packages named in KAVET_EXTRA_PACKAGES (space separated) are installed too.
if [[ -n "${KAVET_EXTRA_PACKAGES:-}" ]]; then
  read -r -a extra <<<"$KAVET_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  # Package scripts start no daemon (openssh-server would start sshd on port 22): a temporary
  # policy-rc.d refuses every start, and goes again afterwards.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 0755 "$policy"
    own_policy=1
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" ||
    status=$?
  if ((own_policy)); then $sudo rm -f "$policy"; fi
  ((status == 0)) || exit "$status"
fi
