#!/usr/bin/env python3
"""A seeded fault campaign of the production program.

For every seed it writes a 16-socket emulated station whose disks carry faults drawn from the
seed, runs one handler-driven production of all sockets through the real ZQL_MP (offscreen,
driven by the handler peer over a pseudo-terminal, bounded in time) and judges every socket with
readers of its own: the disk image with fsck.fat, the identity from the controller's card
information store, the fault the disk carries. The last line counts runs, crashes, hangs, wrong
passes, results on a wrong socket, wrong codes and disks that failed without a fault of their own
(a fault of the tools or of the emulator); the exit status is 0 only when all but the runs are 0.

    fault_campaign.py --build BUILD [--jobs 3] [--regressions FILE] [--keep] [--work DIR] SEEDS

SEEDS is N (seeds 1..N), A-B, or a comma list. The seeds of the regression file run first.
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SOCKETS = 16
HUB1_PORTS = 4      # hub 1 on root port 1: sockets 1-4; hub 2 on root port 2: sockets 5-16
HUB2_PORTS = 12
DISK_BLOCKS = 2048
CHIP = 0x91
FLASH_ID = "98 DA 90 15 76"

# What the setting file the station tool writes programs into every disk.
SETTING_VID = 0x1234
SETTING_PID = 0x5678
SETTING_VENDOR = "ZQL"
SETTING_PRODUCT = "Flash Disk"

OK = 0
WRITE_PROTECT = 2
TOO_MANY_BAD = 7
ROM_TEST = 16
RAM_TEST = 17
NOT_RECOGNISED = 23
NO_ANSWER = 80
FLASH_READ = 81

# What a run can find, in the order of the last line. A fault-free disk that fails says that the
# tools or the emulator are at fault, or that a result landed on the wrong socket.
COUNTS = ("crash", "hang", "wrong_pass", "wrong_socket", "wrong_code", "fault_free")

# A run longer than this is a hang of the program (a faultless run takes about 20 s).
RUN_TIMEOUT_S = 240
PEER_TIMEOUT_S = 200
EXIT_WAIT_S = 30


class Fault:
    """One disk's seeded fault: its station keys, and what the production must make of it.

    `must_fail` names the codes a fault that makes the disk unusable must be reported with (any
    failing code when empty); a disk whose fault may be survived may pass, and then it must be good.
    """

    def __init__(self, kind, keys, must_fail=None, codes=()):
        self.kind = kind
        self.keys = keys
        self.must_fail = must_fail
        self.codes = set(codes)

    def describe(self):
        keys = "; ".join(f"{k} = {v}" for k, v in self.keys.items())
        return f"{self.kind} ({keys})" if keys else self.kind


def block_list(rng, count):
    blocks = sorted(rng.sample(range(1, DISK_BLOCKS), count))
    return ", ".join(f"0:{b}" for b in blocks)


def draw_fault(rng):
    """A fault for one disk, drawn from the seed's generator."""
    kind = rng.choice([
        "none", "none", "fail_command", "hang_some", "hang_all", "unplug", "unplug_replug",
        "unplug_time", "bit_flips", "bit_flips_uncorrectable", "read_flip", "program_fail", "erase_fail",
        "wear", "too_many_bad", "write_protect", "rom", "ram",
    ])
    if kind == "none":
        return Fault(kind, {})
    # A host reads and writes a disk with the standard commands only: a disk that cannot answer one
    # of them is unusable, one without a vendor command may still be made (the production then
    # has to get by without it, and the disk must come out good).
    if kind == "fail_command":
        cmd = rng.choice(["FF 02", "FF 03 68", "FF 1C", "FF 1B", "FF 03 7C", "FF 09", "FF 0A", "FF 06",
                          "FF 11", "FF 12", "28", "2A", "25", "12"])
        return Fault(kind, {"fail_command": cmd}, must_fail=not cmd.startswith("FF"))
    if kind == "hang_some":
        cmd = rng.choice(["FF 02", "FF 03 68", "FF 1C", "FF 09", "FF 0A", "28", "2A"])
        return Fault(kind, {"hang_command": cmd, "hang_count": rng.randint(1, 2)})
    if kind == "hang_all":
        cmd = rng.choice(["FF 02", "FF 03 68", "FF 1C", "FF 09", "FF 0A", "2A", "28"])
        return Fault(kind, {"hang_command": cmd}, must_fail=not cmd.startswith("FF"))
    if kind == "unplug":
        # Whether the disk is still in use at the n-th command depends on the flow: it may pass
        # before the fault fires, and then it must be good. Within its first commands it is gone
        # for certain: a disk that goes during the run does not answer, one that goes while the
        # program looks at the disks before the run is not recognised.
        draw = rng.random()
        if draw < 0.3:
            return Fault(kind, {"unplug_after": rng.randint(1, 20)}, must_fail=True, codes={NO_ANSWER, NOT_RECOGNISED})
        if draw < 0.6:
            return Fault(kind, {"unplug_after": rng.randint(1, 3000)})
        cmd = rng.choice(["FF 02", "FF 03 68", "FF 1C", "FF 09", "FF 0A", "2A", "FF 03 66"])
        return Fault(kind, {"unplug_command": cmd, "unplug_count": rng.randint(1, 3)})
    if kind == "unplug_replug":
        return Fault(kind, {"unplug_after": rng.randint(1, 3000), "replug_after_ms": rng.randint(100, 8000)})
    if kind == "unplug_time":
        keys = {"unplug_after": f"{rng.randint(500, 20000)}ms"}
        if rng.random() < 0.5:
            keys["replug_after_ms"] = rng.randint(100, 5000)
        return Fault(kind, keys)
    if kind == "bit_flips":
        return Fault(kind, {"bit_flips": rng.randint(1, 4), "ecc_bits": 4})
    if kind == "bit_flips_uncorrectable":
        return Fault(kind, {"bit_flips": rng.randint(5, 8), "ecc_bits": 4}, must_fail=True)
    if kind == "read_flip":
        # A weak byte in the first sectors: the partition table, the boot sector or the FAT.
        return Fault(kind, {"read_flip": f"{rng.randint(0, 100)}:{rng.randint(0, 511)}"})
    if kind == "program_fail":
        return Fault(kind, {"program_fail": block_list(rng, rng.randint(1, 8))})
    if kind == "erase_fail":
        return Fault(kind, {"erase_fail": block_list(rng, rng.randint(1, 8))})
    if kind == "wear":
        return Fault(kind, {"wear_limit": rng.randint(1, 6)})
    if kind == "too_many_bad":
        return Fault(kind, {"bad_blocks": block_list(rng, rng.randint(1000, 1400))}, must_fail=True,
                     codes={TOO_MANY_BAD})
    if kind == "write_protect":
        return Fault(kind, {"write_protect": 1}, must_fail=True, codes={WRITE_PROTECT})
    if kind == "rom":
        return Fault(kind, {"rom_fault": 1}, must_fail=True, codes={ROM_TEST})
    if kind == "ram":
        # The production tests the RAM the controller works in (on this chip code the lower half
        # of every 4 KB from 0x9000 below 0xC800, without the two windows at 0xC000 and 0xC200):
        # a stuck bit there must fail the disk; elsewhere it is RAM the controller leaves alone.
        address = rng.randint(0, 0xFFFF)
        spec = f"0x{address:04X}:{rng.randint(0, 7)}:{rng.randint(0, 1)}"
        tested = 0x9000 <= address < 0xC800 and (address >> 8) & 0x0F < 8 and not 0xC000 <= address < 0xC400
        if rng.random() < 0.5 or tested:
            address = rng.choice([a for a in range(0x9000, 0xC800, 0x200)
                                  if (a >> 8) & 0x0F < 8 and a not in (0xC000, 0xC200)]) + rng.randint(0, 511)
            spec = f"0x{address:04X}:{rng.randint(0, 7)}:{rng.randint(0, 1)}"
            return Fault(kind, {"ram_stuck_bit": spec}, must_fail=True, codes={RAM_TEST})
        return Fault(kind, {"ram_stuck_bit": spec})
    raise AssertionError(kind)


def socket_port(socket):
    return f"1-1.{socket}" if socket <= HUB1_PORTS else f"1-2.{socket - HUB1_PORTS}"


def plan_station(seed):
    """socket -> Fault for the sockets that hold a disk; the rest are port alignment gaps."""
    rng = random.Random(seed)
    gaps = set(rng.sample(range(1, SOCKETS + 1), rng.choice([0, 0, 1, 2, 3])))
    return {s: draw_fault(rng) for s in range(1, SOCKETS + 1) if s not in gaps}, rng.randint(0, 2**32 - 1)


def station_ini(plan, emulator_seed):
    lines = ["; A fault campaign station: the disks carry the faults drawn from the campaign seed.",
             "[station]", f"seed = {emulator_seed}", "latency = off", "mac = 02:00:5E:10:20:3F", "",
             "[hub1]", "port = 1-1", f"ports = {HUB1_PORTS}", "", "[hub2]", "port = 1-2", f"ports = {HUB2_PORTS}"]
    for number, socket in enumerate(sorted(plan), start=1):
        fault = plan[socket]
        lines += ["", f"[disk{number}]", f"; socket {socket}: {fault.describe()}", f"chip = 0x{CHIP:02X}",
                  f"flash_id = {FLASH_ID}", "ces = 1", "bus = single", f"blocks = {DISK_BLOCKS}", "pages = 64",
                  "page_size = 2048", f"hub_port = {socket_port(socket)}"]
        lines += [f"{k} = {v}" for k, v in fault.keys.items()]
    return "\r\n".join(lines) + "\r\n"


# ---------------------------------------------------------------- independent readers

_export_supported = None


def disk_image(build, station, number, out_path):
    """What a host reads of disk `number`: the station tool's export through the emulated
    controller when the tool has it, else the LBA file the emulator keeps."""
    global _export_supported
    tool = os.path.join(build, "tools", "make_station", "zql_make_station")
    if _export_supported is None:
        probe = subprocess.run([tool, "--export", station, str(number), os.devnull], capture_output=True, text=True)
        _export_supported = "unknown option" not in (probe.stdout + probe.stderr)
    if _export_supported:
        done = subprocess.run([tool, "--export", station, str(number), out_path], capture_output=True, text=True)
        return done.returncode == 0 and os.path.exists(out_path)
    source = os.path.join(station, f"disk{number}", "lun0.img")
    if not os.path.exists(source):
        return False
    shutil.copyfile(source, out_path)
    # The file keeps the written bytes; a weak byte on the controller's read path is what a host
    # reads instead.
    flip = station_key(station, number, "read_flip")
    if flip:
        lba, offset = (int(x, 0) for x in flip.split(":"))
        with open(out_path, "r+b") as f:
            f.seek(lba * 512 + offset)
            byte = f.read(1)
            if byte:
                f.seek(lba * 512 + offset)
                f.write(bytes([byte[0] ^ 0xFF]))
    return True


def station_key(station, number, key):
    """A key of [diskN] in the station file, without its comment; None when absent."""
    section = None
    with open(os.path.join(station, "station.ini"), encoding="latin-1") as f:
        for line in f:
            s = line.strip()
            if s.startswith("[") and s.endswith("]"):
                section = s[1:-1].strip().lower()
            elif section == f"disk{number}" and "=" in s:
                k, v = s.split("=", 1)
                if k.strip().lower() == key:
                    return v.split(" ;", 1)[0].strip()
    return None


def first_partition(image_path):
    """(offset, length) in bytes of the volume: the first MBR partition, or the whole image."""
    with open(image_path, "rb") as f:
        sector = f.read(512)
    size = os.path.getsize(image_path)
    if len(sector) == 512 and sector[510:512] == b"\x55\xaa":
        start, count = struct.unpack_from("<II", sector, 446 + 8)
        kind = sector[446 + 4]
        # A FAT boot sector also ends 55 AA; a partition table names a FAT partition inside the image.
        if kind in (0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E) and start and count and (start + count) * 512 <= size:
            return start * 512, count * 512
    return 0, size


def fsck_volume(image_path, scratch):
    offset, length = first_partition(image_path)
    volume = os.path.join(scratch, "volume.img")
    with open(image_path, "rb") as src, open(volume, "wb") as dst:
        src.seek(offset)
        left = length
        while left > 0:
            chunk = src.read(min(left, 1 << 20))
            if not chunk:
                break
            if chunk.count(0) == len(chunk):
                dst.seek(len(chunk), os.SEEK_CUR)
            else:
                dst.write(chunk)
            left -= len(chunk)
        dst.truncate(length)
    done = subprocess.run(["fsck.fat", "-n", volume], capture_output=True, text=True)
    os.unlink(volume)
    return done.returncode == 0, (done.stdout + done.stderr).strip().splitlines()[-1:] if done.returncode else []


def printable_text(raw):
    """A text of the card information as the controller shows it: all bytes printable, without the
    blanks that fill it out; None when it is not shown."""
    if not raw or any(b < 0x20 or b > 0x7E for b in raw):
        return None
    return raw.decode("ascii").rstrip(" ")


def presented_identity(station, number):
    """(vendor text, product text, VID, PID) as the controller shows them after a power-up:
    decoded from its card information store, with the offsets of this chip code's record."""
    path = os.path.join(station, f"disk{number}", "cis.bin")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        rec = f.read()
    if len(rec) < 2048:
        return None
    vendor = product = None
    if rec[512:516] == b"USBC":
        vendor = printable_text(rec[524:532])
        product = printable_text(rec[532:548])
    vid = pid = None
    if rec[292:296] == b"USBC":
        vid, pid = struct.unpack_from("<HH", rec, 296)
    return vendor, product, vid, pid


# ---------------------------------------------------------------- one run

def parse_peer(text):
    """Per-socket codes from the handler peer's output ("Port  n: code text")."""
    codes = {}
    for m in re.finditer(r"^Port\s+(\d+):\s+(\d+)\s", text, re.M):
        codes[int(m.group(1))] = int(m.group(2))
    return codes


def parse_summary(program):
    logs = os.path.join(program, "logs")
    names = sorted(n for n in os.listdir(logs) if n.upper().startswith("SUMMARY_")) if os.path.isdir(logs) else []
    if not names:
        return None
    with open(os.path.join(logs, names[-1]), "rb") as f:
        text = f.read().decode("latin-1")
    m = re.search(r"Total\s*:\s*(\d+)\s+Pass\s*:\s*(\d+)\s+Fail\s*:\s*(\d+)", text)
    if not m:
        return None
    # Codes up to 100 are printed in decimal, higher ones in hexadecimal, as on the handler line.
    per_code = {}
    for c, n in re.findall(r"^([0-9A-Fa-f]{2,3})\..*Total = (\d+)", text, re.M):
        code = int(c) if c.isdigit() and int(c) <= 100 else int(c, 16)
        per_code[code] = int(n)
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), per_code


def run_seed(build, seed, work, keep):
    """Runs one seed; returns (seed, findings, counts) where findings are text lines."""
    plan, emulator_seed = plan_station(seed)
    folder = tempfile.mkdtemp(prefix=f"seed{seed}-", dir=work)
    findings = []
    counts = dict.fromkeys(COUNTS, 0)

    def finding(kind, text):
        counts[kind] += 1
        label = "fault-free failure" if kind == "fault_free" else kind.replace("_", " ")
        findings.append(f"seed {seed}: {label}: {text}")

    tool = os.path.join(build, "tools", "make_station", "zql_make_station")
    made = subprocess.run([tool, "--disks", str(SOCKETS), "--seed", str(seed), folder], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(f"seed {seed}: zql_make_station: {made.stderr.strip()}")
    with open(os.path.join(folder, "station.ini"), "w", newline="") as f:
        f.write(station_ini(plan, emulator_seed))
    program = os.path.join(folder, "program")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ZQL_STATION=folder)
    peer = [os.path.join(build, "tools", "handler_peer", "zql_handler_peer"), "--link", os.path.join(program, "COM1"),
            "--ini", "STATION.INI", "--sites", "1" * SOCKETS, "--timeout", str(PEER_TIMEOUT_S),
            "--exit-wait", str(EXIT_WAIT_S), "--", "bash", "-c", 'cd "$1" && exec "$2" > "$3" 2>&1', "campaign",
            program, os.path.join(build, "mptool", "ZQL_MP", "ZQL_MP"), os.path.join(folder, "program.out")]
    started = time.monotonic()
    # The peer and the program it starts share a session of their own, so that a hung run is
    # ended whole: the group of the peer's process id, never anything by name.
    proc = subprocess.Popen(peer, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=RUN_TIMEOUT_S)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        out, _ = proc.communicate()
        status = None
    elapsed = time.monotonic() - started
    with open(os.path.join(folder, "handler-peer.out"), "w") as f:
        f.write(out)

    if status is None:
        finding("hang", f"the run did not end within {RUN_TIMEOUT_S} s")
    elif "did not end within" in out:
        finding("hang", "the program did not end by itself after CLOSE_AP")
    elif "killed by signal" in out or "ended while the peer waited" in out:
        finding("crash", next(l for l in out.splitlines() if "program" in l and ("signal" in l or "ended" in l)))
    elif status not in (0, 1):
        why = [l for l in out.splitlines() if l.startswith("###")]
        finding("hang", f"peer exit {status}: {'; '.join(why) or 'no end-of-test reply'}")

    codes = parse_peer(out)
    if status in (0, 1) and len(codes) == SOCKETS:
        with tempfile.TemporaryDirectory(dir=work) as scratch:
            judge_sockets(build, folder, plan, codes, scratch, finding)
        summary = parse_summary(program)
        if summary is None:
            finding("wrong_socket", "no summary log with counts")
        else:
            total, passed, failed, per_code = summary
            want_pass = sum(1 for c in codes.values() if c == OK)
            want_codes = {}
            for c in codes.values():
                if c != OK:
                    want_codes[c] = want_codes.get(c, 0) + 1
            if (total, passed, failed) != (SOCKETS, want_pass, SOCKETS - want_pass) or per_code != want_codes:
                finding("wrong_socket", f"summary counts total {total} pass {passed} fail {failed} {per_code} differ "
                        f"from the handler's reply: pass {want_pass}, failures {want_codes}")
    if not findings and not keep:
        shutil.rmtree(folder, ignore_errors=True)
    else:
        findings.append(f"seed {seed}: station kept in {folder} ({elapsed:.0f} s)")
    return seed, findings, counts


def judge_sockets(build, folder, plan, codes, scratch, finding):
    numbers = {socket: n for n, socket in enumerate(sorted(plan), start=1)}
    for socket in range(1, SOCKETS + 1):
        code = codes[socket]
        if socket not in plan:
            if code == OK:
                finding("wrong_socket", f"socket {socket} holds no disk but is reported passed")
            continue
        fault = plan[socket]
        number = numbers[socket]
        if code != OK:
            if fault.kind == "none":
                finding("fault_free", f"socket {socket} (no fault) failed with {code}")
            elif fault.codes and code not in fault.codes:
                finding("wrong_code", f"socket {socket} ({fault.describe()}) failed with {code}, "
                        f"not {sorted(fault.codes)}")
            continue
        if fault.must_fail:
            finding("wrong_pass", f"socket {socket} ({fault.describe()}) passed")
            continue
        image = os.path.join(scratch, f"disk{number}.img")
        if not disk_image(build, folder, number, image):
            finding("wrong_pass", f"socket {socket} ({fault.describe()}) passed, but no image can be read")
            continue
        good, why = fsck_volume(image, scratch)
        os.unlink(image)
        if not good:
            finding("wrong_pass", f"socket {socket} ({fault.describe()}) passed, but fsck.fat -n fails: {' '.join(why)}")
        identity = presented_identity(folder, number)
        want = (SETTING_VENDOR, SETTING_PRODUCT, SETTING_VID, SETTING_PID)
        if identity != want:
            finding("wrong_pass", f"socket {socket} ({fault.describe()}) passed, but shows {identity}, not {want}")


# ---------------------------------------------------------------- the campaign

def parse_seeds(text):
    seeds = []
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            a, b = part.split("-", 1)
            seeds += range(int(a), int(b) + 1)
        elif len(text.split(",")) == 1:
            seeds += range(1, int(part) + 1)
        else:
            seeds.append(int(part))
    return seeds


def read_regressions(path):
    seeds = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    seeds.append(int(line.split()[0]))
    return seeds


PROGRAMS = (os.path.join("mptool", "ZQL_MP", "ZQL_MP"), os.path.join("tools", "make_station", "zql_make_station"),
            os.path.join("tools", "handler_peer", "zql_handler_peer"))


def snapshot(build, work):
    """A copy of the programs the campaign runs, so that a rebuild during a long campaign never
    starts a half-written program."""
    bin_folder = os.path.join(work, "bin")
    for rel in PROGRAMS:
        os.makedirs(os.path.dirname(os.path.join(bin_folder, rel)), exist_ok=True)
        shutil.copy2(os.path.join(build, rel), os.path.join(bin_folder, rel))
    return bin_folder


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--regressions")
    ap.add_argument("--keep", action="store_true", help="keep every station, not only those with findings")
    ap.add_argument("--work", help="folder for the stations (default: a temporary folder)")
    ap.add_argument("--budget", type=float, default=0, help="stop starting seeds after this many seconds")
    ap.add_argument("--show", type=int, metavar="SEED", help="print the station of a seed and exit")
    ap.add_argument("seeds", nargs="?", default="")
    args = ap.parse_args()
    if args.show is not None:
        plan, emulator_seed = plan_station(args.show)
        sys.stdout.write(station_ini(plan, emulator_seed).replace("\r\n", "\n"))
        return 0
    build = os.path.abspath(args.build)
    regressions = read_regressions(args.regressions)
    seeds = regressions + [s for s in parse_seeds(args.seeds) if s not in regressions]
    work = args.work or tempfile.mkdtemp(prefix="fault-campaign-")
    os.makedirs(work, exist_ok=True)
    build = snapshot(build, work)
    totals = dict.fromkeys(COUNTS, 0)
    runs = 0
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        pending = {}
        queue = list(seeds)
        while queue or pending:
            while queue and len(pending) < max(1, args.jobs):
                if args.budget and time.monotonic() - started > args.budget and runs + len(pending) >= len(regressions):
                    queue = []
                    break
                seed = queue.pop(0)
                pending[pool.submit(run_seed, build, seed, work, args.keep)] = seed
            if not pending:
                break
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                seed = pending.pop(fut)
                _, findings, counts = fut.result()
                runs += 1
                for k in totals:
                    totals[k] += counts[k]
                print(f"seed {seed}: {'ok' if not any(counts.values()) else 'FINDINGS'}", flush=True)
                for line in findings:
                    print("  " + line, flush=True)
    if not args.work and not any(totals.values()) and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print(f"runs {runs}, crashes {totals['crash']}, hangs {totals['hang']}, wrong passes {totals['wrong_pass']}, "
          f"results on a wrong socket {totals['wrong_socket']}, wrong codes {totals['wrong_code']}, "
          f"fault-free failures {totals['fault_free']}")
    return 0 if not any(totals.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
