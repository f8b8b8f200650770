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
)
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
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
