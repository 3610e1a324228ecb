#!/usr/bin/env bash
# The program's unattended run on a sorting station of four disks: it exits 0, its results name
# four passes, it saves the window, and the first disk's export holds a volume fsck.fat accepts.
#   unattended_run.sh CHIPGRADE_MP_9930 ZQL_MAKE_STATION
set -euo pipefail
program=$1
make_station=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zql-sorter-unattended-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$make_station" --sorting --disks 4 "$work/station" >/dev/null
cd "$work/station"
QT_QPA_PLATFORM=offscreen ZQL_STATION="$work/station" ZQL_RUN_RESULTS="$work/res.txt" ZQL_SCREENSHOT="$work/w.png" \
  "$program" 2>"$work/stderr" || { cat "$work/stderr"; exit 1; }
[ "$(wc -l < "$work/res.txt")" -eq 4 ] || { echo "four lines expected:"; cat "$work/res.txt"; exit 1; }
if [ "$(cut -f2 "$work/res.txt" | sort -u)" != "0" ]; then
  echo "every port should pass:"; cat "$work/res.txt"; exit 1
fi
test -s "$work/w.png"
if command -v fsck.fat >/dev/null && command -v sfdisk >/dev/null; then
  "$make_station" --export "$work/station" 1 "$work/disk0.img" >/dev/null
  start=$(sfdisk -d "$work/disk0.img" | sed -n 's/.*start= *\([0-9]*\).*/\1/p' | head -1)
  size=$(sfdisk -d "$work/disk0.img" | sed -n 's/.*size= *\([0-9]*\).*/\1/p' | head -1)
  dd if="$work/disk0.img" of="$work/part.img" bs=512 skip="$start" count="$size" status=none
  fsck.fat -n "$work/part.img" >/dev/null || { fsck.fat -n "$work/part.img"; exit 1; }
fi
