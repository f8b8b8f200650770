#!/usr/bin/env bash
# Installs what is missing, builds and runs the service in the foreground on its embedded
# defaults, with the application folder ./appdata in the checkout (logs in appdata/logs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
export KAVET_APP_DIR=${KAVET_APP_DIR:-$root/appdata}
mkdir -p "$KAVET_APP_DIR"
echo "Application folder: $KAVET_APP_DIR (log: $KAVET_APP_DIR/logs/kavet.log)"
exec "$root/build/src/kavet" "$@"
