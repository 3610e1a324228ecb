#!/usr/bin/env bash
# The launcher on a station, with the programs themselves: started as "pwd.exe" from a folder
# standing for the disk, and from another folder, it copies itself into the user's runtime folder
# and starts the copy there, in that folder, with "/Mpwd.exe"; a second start makes that running
# copy exit and starts a new one, which here saves its dialog and quits.
#   relaunch.sh ZQLPWD ZQL_MAKE_STATION
set -euo pipefail
program=$1
make_station=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zqlpwd-relaunch-XXXXXX")
started=()
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
"$make_station" --disks 1 --chip 0x15 --produced "$work/station" >/dev/null
mkdir -p "$work/disk" "$work/runtime" "$work/elsewhere" "$work/home"
chmod 700 "$work/runtime"
cp "$program" "$work/disk/pwd.exe"
export QT_QPA_PLATFORM=offscreen ZQL_STATION="$work/station" XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" \
  TMPDIR="$work/runtime"
copy="$work/runtime/zqlpwd"

# The working instance the launcher started: its process id, once it runs.
working_instance() {
  local pid
  for _ in $(seq 200); do
    for pid in $(pgrep -x zqlpwd || true); do
      if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$copy" ] && [ "${1:-}" != "$pid" ]; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.1
  done
  echo "no working instance started" >&2
  return 1
}

cd "$work/elsewhere"
"$work/disk/pwd.exe" 2>"$work/launcher1.err" || { cat "$work/launcher1.err"; exit 1; }
first=$(working_instance)
started+=("$first")
cmp -s "$copy" "$work/disk/pwd.exe" || { echo "the copy differs from the program"; exit 1; }
[ "$(stat -c %a "$copy")" = 700 ] || { echo "the copy is not the user's alone: $(stat -c %a "$copy")"; exit 1; }
[ "$(readlink "/proc/$first/cwd")" = "$work/runtime" ] || { echo "working folder: $(readlink "/proc/$first/cwd")"; exit 1; }
[ "$(tr '\0' ' ' <"/proc/$first/cmdline")" = "$copy /Mpwd.exe " ] ||
  { echo "command line: $(tr '\0' ' ' <"/proc/$first/cmdline")"; exit 1; }

# A second start: the first copy exits, a new one runs (and saves its dialog and quits).
ZQL_SCREENSHOT="$work/shot.png" "$work/disk/pwd.exe" 2>"$work/launcher2.err" || { cat "$work/launcher2.err"; exit 1; }
for _ in $(seq 100); do kill -0 "$first" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$first" 2>/dev/null; then echo "the first working instance did not exit"; exit 1; fi
for _ in $(seq 200); do [ -s "$work/shot.png" ] && break; sleep 0.1; done
test -s "$work/shot.png" || { echo "the second working instance saved no dialog"; cat "$work/launcher2.err"; exit 1; }
