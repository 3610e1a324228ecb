#!/usr/bin/env bash
# The program's unattended run on a station of four older disks behind one hub, the third
# write-protected: it exits 0, its results name three passes and the write-protected failure at
# their hub ports, the "key" folder of the run's folder lies in a passed disk's volume, and it saves
# the window.
#   unattended_run.sh ZQL_TEST ZQL_MAKE_STATION
set -euo pipefail
program=$1
make_station=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zql-unattended-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_station" --disks 4 --chip 0x22 --wiring hub "$work/station" >/dev/null
cd "$work/station"
mkdir -p key/sub
printf 'opens the door\n' > key/KEY.TXT
printf 'inner\n' > key/sub/INNER.TXT
QT_QPA_PLATFORM=offscreen ZQL_STATION="$work/station" ZQL_RUN_RESULTS="$work/res.txt" ZQL_SCREENSHOT="$work/w.png" \
  "$program" 2>"$work/stderr" || { cat "$work/stderr"; exit 1; }
expected=$(printf '1\tpass\t64.0 MB\n2\tpass\t46.7 MB\n3\tfail\tERROR (Error: write-protected)\n4\tpass\t64.0 MB')
if [ "$(cat "$work/res.txt")" != "$expected" ]; then
  echo "results differ:"; cat "$work/res.txt"; exit 1
fi
test -s "$work/w.png"
if command -v mdir >/dev/null; then
  "$make_station" --export "$work/station" 1 "$work/disk0.img" >/dev/null
  offset=$(( $(sfdisk -d "$work/disk0.img" | sed -n 's/.*start= *\([0-9]*\).*/\1/p' | head -1) * 512 ))
  [ "$(MTOOLS_SKIP_CHECK=1 mtype -i "$work/disk0.img@@$offset" ::/KEY.TXT)" = "opens the door" ] ||
    { echo "the key folder is not on disk 1"; MTOOLS_SKIP_CHECK=1 mdir -/ -i "$work/disk0.img@@$offset" ::/; exit 1; }
  [ "$(MTOOLS_SKIP_CHECK=1 mtype -i "$work/disk0.img@@$offset" ::/sub/INNER.TXT)" = "inner" ]
fi
