"""The fault campaign of the flash-sorting tool, ChipGrade_MP_9930.

For every seed it writes a sorting station (the station tool's --sorting station, disks of the
parts of its flash list) whose disks carry faults drawn from the seed: factory-bad and failing
blocks, a disk pulled out or a command that hangs during the run, the write-protect switch, weak
pages. It runs one unattended production of the real ChipGrade_MP_9930 (offscreen, bounded in
time, its results one line per port) and judges every port with readers of its own: the result
line of each port (disk n is port n), what a host reads of a passed disk through its controller
(fsck.fat on the exported volume, its size against its flash, the INQUIRY identity its controller
shows against the setting file's, drawn per seed) and the code of a failed disk against the fault it carries. The counts are those of the
production program's campaign.
"""
import os
import random
import re
import shutil
import subprocess
import tempfile

import fault_campaign as fc
import program_campaign as pc

MIN_DISKS = 2
MAX_DISKS = 8
RUN_TIMEOUT_S = 240
PROGRAM = os.path.join("sorter", "ChipGrade_MP_9930", "ChipGrade_MP_9930")
# The station tool's sorting disks: 2,048 blocks of 128 pages, 4 KB or 8 KB pages.
DISK_BLOCKS = 2048
PAGES_PER_BLOCK = 128
# A passed disk offers at least this share of its flash (the tool keeps its system area, spare
# blocks and the windows of its tables).
CAPACITY_FLOOR = 0.70
# A line of the program's results file: port, result code ("-": no result), the port's text.
RESULT_LINE = re.compile(r"^(\d+)\t(-|\d+)\t(.*)$")
# The commands the faults strike: a write of the host's data (the DOS format writes through it),
# and the vendor commands, of which a run sends thousands (the first scan a few).
WRITE10 = "2A"
VENDOR = "FF"
# The result code of a disk whose host reads and writes failed (the DOS format, the final check).
CODE_READ_WRITE = 28
# The identity a run gives its disks: the INQUIRY vendor and product fields of the setting file,
# drawn per seed; a passed disk shows them blank-padded to these widths.
VENDOR_WIDTH = 8
PRODUCT_WIDTH = 16
NAME_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"


class Fault:
    """A disk's fault: its station keys, whether the disk must fail, and the result codes a failure
    of it may end with (empty: any)."""

    def __init__(self, kind, keys=None, must_fail=False, codes=()):
        self.kind, self.keys, self.must_fail, self.codes = kind, keys or {}, must_fail, tuple(codes)


def blocks_text(blocks):
    return ", ".join(f"0:{b}" for b in blocks)


def draw_fault(rng):
    roll = rng.random()
    if roll < 0.40:
        return Fault("none")
    if roll < 0.50:
        return Fault("write-protect switch on", {"write_protect": "1"}, True, (CODE_READ_WRITE,))
    if roll < 0.60:
        # a few blocks that fail their erase: the sorting finds them, the disk stays good
        blocks = sorted(rng.sample(range(16, DISK_BLOCKS), rng.randint(1, 6)))
        return Fault("a few blocks fail their erase", {"erase_fail": blocks_text(blocks)})
    if roll < 0.66:
        blocks = sorted(rng.sample(range(16, DISK_BLOCKS), rng.randint(1, 6)))
        return Fault("a few blocks fail their program", {"program_fail": blocks_text(blocks)})
    if roll < 0.72:
        # every erase fails: no block can hold data
        return Fault("every erase fails", {"erase_fail": blocks_text(range(DISK_BLOCKS))}, True)
    if roll < 0.80:
        count = rng.randint(20, 2000)
        return Fault(f"pulled out at vendor command {count}", {"unplug_command": VENDOR, "unplug_count": str(count)},
                     True)
    if roll < 0.86:
        # hang_count 0: every write of the host's data hangs
        return Fault("every write hangs", {"hang_command": WRITE10, "hang_count": "0"}, True, (CODE_READ_WRITE,))
    if roll < 0.93:
        pages = sorted({(rng.randrange(16, DISK_BLOCKS), rng.randrange(PAGES_PER_BLOCK)) for _ in range(rng.randint(1, 8))})
        return Fault("weak pages", {"weak_pages": ", ".join(f"0:{b}:{p}" for b, p in pages)})
    blocks = sorted(rng.sample(range(16, DISK_BLOCKS), rng.randint(20, 120)))
    return Fault("many factory-bad blocks", {"bad_blocks": blocks_text(blocks)})


class Plan:
    def __init__(self, seed):
        rng = random.Random(seed * 1000003 + 52)
        self.seed = seed
        self.disks = rng.randint(MIN_DISKS, MAX_DISKS)
        self.faults = [draw_fault(rng) for _ in range(self.disks)]
        # A generator of its own, so that the seeds kept for regressions draw the faults they did.
        names = random.Random(seed * 1000003 + 53)
        self.vendor = "".join(names.choice(NAME_LETTERS) for _ in range(names.randint(1, VENDOR_WIDTH)))
        self.product = "".join(names.choice(NAME_LETTERS) for _ in range(names.randint(1, PRODUCT_WIDTH)))

    def describe(self):
        lines = [f"seed {self.seed}: {self.disks} sorting disks, identity \"{self.vendor}\" \"{self.product}\""]
        for n, fault in enumerate(self.faults, 1):
            lines.append(f"  disk {n} (port {n}): {fault.kind}")
        return "\n".join(lines)


def write_station(build, plan, folder):
    """The station tool's sorting station, each disk's keys as the plan draws them."""
    def disks(text):
        for n, fault in enumerate(plan.faults, 1):
            keys = dict(fault.keys)
            if "bad_blocks" in keys:
                # the tool's own few factory-bad blocks stay, the plan's come on top
                own = fc.read_sections(text).get(f"disk{n}", {}).get("bad_blocks", "")
                keys["bad_blocks"] = ", ".join(x for x in (own, keys["bad_blocks"]) if x)
            text = fc.set_ini_keys(text, f"disk{n}", keys)
        return text

    pc.make_station(build, ["--sorting", "--disks", str(plan.disks), "--seed", str(plan.seed)], folder, disks)
    pc.edit_ini(os.path.join(folder, "MP9930.INI"), lambda text: fc.set_ini_keys(
        text, "CurrentSetting", {"VendorName": plan.vendor, "ProductName": plan.product}))


def read_results(path):
    """{port: (code or None, text)} of the results file; None when it is missing."""
    return pc.read_results(path, RESULT_LINE,
                           lambda m: (None if m.group(2) == "-" else int(m.group(2)), m.group(3)))


def passed(result):
    return result[0] == 0


def flash_bytes(folder, number):
    page_size = int(fc.station_key(folder, number, "page_size") or 4096)
    return DISK_BLOCKS * PAGES_PER_BLOCK * page_size


# What --plant does to a run's results before they are judged (to show that the judge sees it).
PLANTS = ("wrong_pass", "swapped_ports", "fault_free_failed", "wrong_identity")
# A passed disk that shows another identity (what --plant wrong_identity makes the reader see).
PLANTED_VENDOR = "PLANTED"


def plant_results(plant, plan, results):
    failed = sorted(n for n, r in results.items() if not passed(r))
    if plant == "wrong_pass" and failed:
        results[failed[0]] = (0, "Complete")
    elif plant == "swapped_ports" and len(results) >= 2:
        ports = sorted(results)
        results[ports[0]], results[ports[-1]] = results[ports[-1]], results[ports[0]]
    elif plant == "fault_free_failed":
        clean = [n for n in sorted(results) if plan.faults[n - 1].kind == "none" and passed(results[n])]
        if clean:
            results[clean[0]] = (4, "Err: Too many bad blocks")


def run_seed(build, seed, work, keep, plant=None):
    return run_seed_judged(build, seed, work, keep, (plant,))[plant]


def run_seed_judged(build, seed, work, keep, plants):
    """One run of the seed, judged once for each of `plants` (None: as the run left its results)."""
    plan = Plan(seed)
    folder = os.path.join(work, f"sorter-seed{seed}")

    def judged(results, finding, plant, station):
        if plant:
            plant_results(plant, plan, results)
        judge(build, plan, station, results, finding, plant)

    return pc.run_seed(build, plan, folder, PROGRAM, RUN_TIMEOUT_S, write_station, read_results, judged, keep, plants)


def judge(build, plan, folder, results, finding, plant=None):
    ports = set(range(1, plan.disks + 1))
    # A disk pulled out before its worker began may leave no line; every other disk has one.
    gone_early = {n for n in ports if plan.faults[n - 1].keys.get("unplug_command")}
    if not (ports - gone_early) <= set(results) <= ports:
        finding("wrong_socket", f"results for ports {sorted(results)}, disks on ports {sorted(ports)}")
    rightly_passed = pc.judge_ports(
        plan, ports, results, passed, finding,
        lambda n: f"port {n} failed without a fault that must fail it ({plan.faults[n - 1].kind}): {results[n][1]}")
    for n in sorted(ports):
        fault = plan.faults[n - 1]
        if n in results and not passed(results[n]) and fault.codes and results[n][0] not in fault.codes:
            finding("wrong_code", f"port {n} ({fault.kind}) failed with {results[n][0]}: \"{results[n][1]}\"")
    judge_passed(build, plan, folder, sorted(rightly_passed), finding)
    judge_identity(build, plan, folder, sorted(rightly_passed), finding, plant)


def read_identities(build, folder, numbers):
    """{number: (vendor, product)} as each disk's controller shows them, or {number: why} for a disk
    whose identity could not be read."""
    scratch = tempfile.mkdtemp(prefix="identity-", dir=folder)
    try:
        args = [fc.station_tool(build), "--identity", folder]
        for n in numbers:
            args += [str(n), os.path.join(scratch, f"disk{n}.txt")]
        done = subprocess.run(args, capture_output=True, text=True)
        shown = {}
        for n in numbers:
            path = os.path.join(scratch, f"disk{n}.txt")
            if not os.path.exists(path):
                shown[n] = done.stderr.strip() or "no identity written"
                continue
            with open(path, encoding="latin-1") as f:
                fields = f.read().rstrip("\n").split("\t")
            shown[n] = tuple(fields) if len(fields) == 2 else f"unreadable identity line {fields!r}"
        return shown
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def judge_identity(build, plan, folder, numbers, finding, plant=None):
    """A passed disk shows the identity the setting file gave the run."""
    if not numbers:
        return
    shown = read_identities(build, folder, numbers)
    if plant == "wrong_identity":
        first = numbers[0]
        if isinstance(shown.get(first), tuple):
            shown[first] = (PLANTED_VENDOR.ljust(VENDOR_WIDTH), shown[first][1])
    wanted = (plan.vendor.ljust(VENDOR_WIDTH), plan.product.ljust(PRODUCT_WIDTH))
    for n in numbers:
        if not isinstance(shown[n], tuple):
            finding("wrong_pass", f"port {n} passed but its identity cannot be read: {shown[n]}")
        elif shown[n] != wanted:
            finding("wrong_pass", f"port {n} passed showing {shown[n]!r}, the setting gives {wanted!r}")


def judge_passed(build, plan, folder, numbers, finding):
    """What a host reads of each passed disk: a FAT volume that fsck.fat accepts, as large as its
    flash allows."""
    pc.judge_passed(build, folder, numbers,
                    lambda n: CAPACITY_FLOOR * flash_bytes(folder, n) if plan.faults[n - 1].kind == "none" else 0,
                    finding)
