#!/usr/bin/env python3
"""A production killed mid-run hands out no serial twice, and leaves files that load.

Runs the real ZQL_MP on an emulated station of 16 disks through the handler peer, with serials
counted from the configuration file's CurrentSN, and kills it with SIGKILL once a few disks have
taken their serials. Then it checks what a restarted station finds: the configuration file and
the day counters load, no temporary file is left, the counter on disk is past every serial a disk
carries; and a second, complete run on the same station gives every disk a serial that no disk
was given before.

    crash_survival_test.py --build BUILD
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

FIRST_SN = 100
SOCKETS = 16
KILL_AFTER_SERIALS = 4
RUN_TIMEOUT_S = 600

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def read_ini(path):
    """{section: {key: value}} with names upper-cased; raises on a line that is none of a blank, a
    comment, a section header or a key."""
    out = {}
    section = None
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    for number, line in enumerate(text.replace("\r\n", "\n").split("\n"), start=1):
        s = line.strip()
        if not s or s.startswith(";"):
            continue
        if s.startswith("[") and s.endswith("]"):
            section = s[1:-1].strip().upper()
            out.setdefault(section, {})
        elif "=" in s and section is not None:
            key, value = s.split("=", 1)
            out[section][key.strip().upper()] = value.strip()
        else:
            raise ValueError(f"{path}:{number}: not an INI line: {line!r}")
    return out


def serial_of(station, number):
    """The serial text of disk `number`'s string descriptor 3, as its controller's card
    information store holds it; None before a serial was written."""
    path = os.path.join(station, f"disk{number}", "cis.bin")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        rec = f.read()
    base = 768
    if len(rec) < 1024 or rec[base:base + 4] != b"USBC":
        return None
    at = base + 8  # the tag and the language descriptor
    texts = []
    for _ in range(3):
        length = rec[at]
        if length < 2 or rec[at + 1] != 3 or at + length > len(rec):
            return None
        texts.append(rec[at + 2:at + length:2].decode("latin-1"))
        at += length
    return texts[2]


def serial_number(text):
    return int(text) if text and text.isdigit() else None


def program_pid(peer_pid, program):
    """The process the peer started once it runs the program (bash execs it under the same id)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            if ppid == peer_pid and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(program):
                return int(entry)
        except (OSError, IndexError, ValueError):
            continue
    return None


def start_run(build, station):
    program_folder = os.path.join(station, "program")
    zql_mp = os.path.join(build, "mptool", "ZQL_MP", "ZQL_MP")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ZQL_STATION=station)
    peer = [os.path.join(build, "tools", "handler_peer", "zql_handler_peer"), "--link",
            os.path.join(program_folder, "COM1"), "--ini", "STATION.INI", "--sites", "1" * SOCKETS, "--timeout",
            str(RUN_TIMEOUT_S), "--exit-wait", "120", "--", "bash", "-c", 'cd "$1" && exec "$2" >> "$3" 2>&1',
            "crash-survival", program_folder, zql_mp, os.path.join(station, "program.out")]
    out = open(os.path.join(station, "handler-peer.out"), "a")
    return subprocess.Popen(peer, env=env, stdout=out, stderr=subprocess.STDOUT, start_new_session=True), zql_mp


def current_sn(config):
    return serial_number(read_ini(config).get("OPERATOR", {}).get("CURRENTSN"))


def check_files_load(station, when):
    program = os.path.join(station, "program")
    try:
        cfg = read_ini(os.path.join(program, "CFG1.INI"))
        check("HANDLER" in cfg and "OPERATOR" in cfg, f"{when}: the configuration file lost a section")
    except (OSError, ValueError) as e:
        check(False, f"{when}: the configuration file does not load: {e}")
    day = os.path.join(program, "logs", "MP.log")
    if os.path.exists(day):
        with open(day, "rb") as f:
            data = f.read()
        # date text with its length byte, the hour, the run count and 16 port counters
        check(len(data) >= 1 and len(data) == 1 + data[0] + 8 + 4 * SOCKETS,
              f"{when}: the day counter file holds {len(data)} bytes")
    left = [os.path.join(d, n) for d, _, names in os.walk(program) for n in names if n.endswith(".tmp")]
    check(not left, f"{when}: temporary files left behind: {left}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="crash-survival-")
    station = os.path.join(work, "station")
    subprocess.run([os.path.join(build, "tools", "make_station", "zql_make_station"), "--disks", str(SOCKETS),
                    "--seed", "7", station], check=True, stdout=subprocess.DEVNULL)
    program = os.path.join(station, "program")
    config = os.path.join(program, "CFG1.INI")
    # Serials counted from the station's counter: 0000000000100, 0000000000101, ...
    with open(config, "rb") as f:
        text = f.read()
    with open(config, "wb") as f:
        f.write(text.replace(b"[OPERATOR]\r\n", f"[OPERATOR]\r\nCurrentSN={FIRST_SN}\r\n".encode(), 1))
    setting = os.path.join(program, "INI", "STATION.INI")
    with open(setting, "rb") as f:
        text = f.read()
    with open(setting, "wb") as f:
        f.write(text.replace(b"[OEM]\r\n", b"[OEM]\r\nSN_Format=4\r\nSN_INC=1\r\n", 1))

    # Run 1, killed once a few disks took their serials.
    peer, zql_mp = start_run(build, station)
    killed = False
    deadline = time.monotonic() + RUN_TIMEOUT_S
    while time.monotonic() < deadline and peer.poll() is None:
        try:
            sn = current_sn(config)
        except (OSError, ValueError) as e:
            check(False, f"during the run the configuration file does not load: {e}")
            sn = None
        if sn is not None and sn >= FIRST_SN + KILL_AFTER_SERIALS:
            pid = program_pid(peer.pid, zql_mp)
            if pid:
                os.kill(pid, signal.SIGKILL)
                killed = True
                break
        time.sleep(0.02)
    peer.wait(timeout=120)
    if not check(killed, "the first run was not killed mid-run (it ended or took no serials)"):
        return 1
    check_files_load(station, "after the kill")
    first = {n: serial_of(station, n) for n in range(1, SOCKETS + 1)}
    first_numbers = [serial_number(s) for s in first.values() if s]
    sn_after_kill = current_sn(config)
    print(f"killed with serials {sorted(first_numbers)} on the disks, CurrentSN {sn_after_kill}", flush=True)
    check(first_numbers, "no disk carries a serial of the killed run")
    check(sn_after_kill is not None and all(n < sn_after_kill for n in first_numbers),
          f"the counter on disk ({sn_after_kill}) is not past every serial given ({sorted(first_numbers)})")
    check(len(set(first_numbers)) == len(first_numbers), f"the killed run gave a serial twice: {first_numbers}")

    # Run 2, complete, on the same station.
    peer, _ = start_run(build, station)
    status = peer.wait(timeout=RUN_TIMEOUT_S + 180)
    with open(os.path.join(station, "handler-peer.out")) as f:
        peer_out = f.read()
    check(status in (0, 1), f"the second run ended with peer status {status}")
    last_run = peer_out.rsplit("@START_TEST", 1)[-1]
    passed = [int(m.group(1)) for m in re.finditer(r"^Port\s+(\d+):\s+0\s", last_run, re.M)]
    second = {n: serial_of(station, n) for n in range(1, SOCKETS + 1)}
    second_numbers = [serial_number(second[n]) for n in passed]
    print(f"second run: disks {passed} passed with serials {second_numbers}, CurrentSN {current_sn(config)}",
          flush=True)
    check(len(passed) >= SOCKETS - 2, f"the second run passed only {len(passed)} disks")
    check(None not in second_numbers, "a passed disk carries no serial")
    check(len(set(second_numbers)) == len(second_numbers), f"the second run gave a serial twice: {second_numbers}")
    again = sorted(set(second_numbers) & set(first_numbers))
    check(not again, f"serials of the killed run handed out again: {again}")
    check_files_load(station, "after the second run")
    if failures:
        print(f"{len(failures)} failures; station kept in {station}")
        return 1
    subprocess.run(["rm", "-rf", work], check=False)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
