#!/usr/bin/env bash
# Converts a workbook the XLSX tests wrote to ODS with headless LibreOffice, on a profile of
# its own, and checks that the conversion produced a file. Exit 77 (skipped) without soffice
# unless CI is set.
set -euo pipefail
in=$1
if ! command -v soffice >/dev/null; then
  echo "soffice is missing (Debian's libreoffice-calc-nogui)"
  [[ ${CI:-} == true ]] && exit 1
  exit 77
fi
test -s "$in" || { echo "no workbook at $in"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
soffice -env:UserInstallation="file://$work/profile" --headless --norestore \
  --convert-to ods --outdir "$work" "$in" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
out="$work/$(basename "${in%.xlsx}").ods"
test -s "$out" || { echo "no ODS written"; cat "$work/log"; exit 1; }
echo "converted to $(stat -c %s "$out") bytes of ODS"
