#!/usr/bin/env bash
# The program's unattended run on a station of four older disks behind one hub, the third
# write-protected: it exits 0, its results name three passes and the write-protected failure at
# their hub ports, and it saves the window.
#   unattended_run.sh ZQL_TEST ZQL_MAKE_STATION
set -euo pipefail
program=$1
make_station=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zql-unattended-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_station" --disks 4 --chip 0x22 --wiring hub "$work/station" >/dev/null
cd "$work/station"
QT_QPA_PLATFORM=offscreen ZQL_STATION="$work/station" ZQL_RUN_RESULTS="$work/res.txt" ZQL_SCREENSHOT="$work/w.png" \
  "$program" 2>"$work/stderr" || { cat "$work/stderr"; exit 1; }
expected=$(printf '1\tpass\t64.0 MB\n2\tpass\t46.7 MB\n3\tfail\tERROR (Error: write-protected)\n4\tpass\t64.0 MB')
if [ "$(cat "$work/res.txt")" != "$expected" ]; then
  echo "results differ:"; cat "$work/res.txt"; exit 1
fi
test -s "$work/w.png"
