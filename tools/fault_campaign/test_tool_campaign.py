"""The fault campaign of the older test tool, ZQL_Test.

For every seed it writes a station of older disks (a firmware type of the family drawn from the
seed) on one hub, each disk with factory-bad blocks and a fault drawn from the seed, runs one
unattended production of the real ZQL_Test (offscreen, bounded in time, its results one line per
port) and judges every port with readers of its own: the result line of each hub port, what a
host reads of a passed disk through its controller (fsck.fat on the exported volume, its capacity
against its flash), and the reason a failed disk gives against the fault it carries. The counts
are those of the production program's campaign.
"""
import os
import random
import re

import fault_campaign as fc
import program_campaign as pc

# The firmware types of the older family the station tool makes, by chip code.
CHIPS = (0x12, 0x13, 0x22, 0x23, 0x24)
MIN_DISKS = 2
MAX_DISKS = 8
RUN_TIMEOUT_S = 180
PROGRAM = os.path.join("mptest", "ZQL_Test", "ZQL_Test")
# Two banks of 2,048 blocks of 32 sectors: a produced disk offers at least this share of its
# good blocks (the tool keeps the CIS, its copy and spares per zone).
BANK_BLOCKS = 2048
BLOCK_BYTES = 32 * fc.SECTOR
CAPACITY_FLOOR = 0.80
# A line of the program's results file: port, "pass" or "fail", the port's text.
RESULT_LINE = re.compile(r"^(\d+)\t(pass|fail)\t(.*)$")


class Fault:
    """A disk's fault: its station keys, whether the disk must fail, and the words its port's
    result must carry when it does."""

    def __init__(self, kind, keys=None, must_fail=False, reason=""):
        self.kind, self.keys, self.must_fail, self.reason = kind, keys or {}, must_fail, reason


def draw_fault(rng):
    roll = rng.random()
    if roll < 0.45:
        return Fault("none")
    if roll < 0.65:
        return Fault("write-protect switch on", {"write_protect": "1"}, True, "write-protected")
    if roll < 0.80:
        # every erase of the flash fails: no block can hold data
        return Fault("erase fails", {"fail_command": "F2"}, True)
    if roll < 0.90:
        # the flash answers no known id
        return Fault("unknown flash", {"flash_id": "98 11 / 98 11", "blocks": str(BANK_BLOCKS), "pages": "32",
                                       "page_size": "512"}, True)
    # a third of bank 0 marked bad by the flash maker: a smaller disk, still good
    blocks = sorted(rng.sample(range(16, BANK_BLOCKS), BANK_BLOCKS // 3))
    return Fault("a third of bank 0 bad", {"bad_blocks": ", ".join(f"0:{b}" for b in blocks)})


class Plan:
    def __init__(self, seed):
        rng = random.Random(seed * 1000003 + 44)
        self.seed = seed
        self.chip = rng.choice(CHIPS)
        self.disks = rng.randint(MIN_DISKS, MAX_DISKS)
        self.faults = []
        self.bad = []
        for _ in range(self.disks):
            fault = draw_fault(rng)
            bad = fault.keys.get("bad_blocks") or ", ".join(
                f"{rng.randrange(2)}:{b}" for b in sorted(rng.sample(range(16, BANK_BLOCKS), rng.randint(0, 6))))
            self.faults.append(fault)
            self.bad.append(bad)

    def describe(self):
        lines = [f"seed {self.seed}: chip 0x{self.chip:02X}, {self.disks} disks on one hub"]
        for n, fault in enumerate(self.faults, 1):
            lines.append(f"  disk {n} (hub port {n}): {fault.kind}")
        return "\n".join(lines)


def write_station(build, plan, folder):
    """The station tool's older station, each disk's keys replaced by the plan's."""
    def disks(text):
        for n, (fault, bad) in enumerate(zip(plan.faults, plan.bad), 1):
            keys = {"write_protect": "0", "bad_blocks": bad}
            keys.update(fault.keys)
            text = fc.set_ini_keys(text, f"disk{n}", keys)
        return text

    pc.make_station(build, ["--disks", str(plan.disks), "--chip", f"0x{plan.chip:02X}", "--wiring", "hub", "--seed",
                            str(plan.seed)], folder, disks)


def read_results(path):
    """{port: (passed, text)} of the results file; None when it is missing."""
    return pc.read_results(path, RESULT_LINE, lambda m: (m.group(2) == "pass", m.group(3)))


def good_bytes(plan, number):
    bad = plan.bad[number - 1]
    count = len([b for b in bad.split(",") if b.strip()])
    return (2 * BANK_BLOCKS - count) * BLOCK_BYTES


# What --plant does to a run's results before they are judged (to show that the judge sees it):
# fc.TEST_TOOL_PLANTS.
def plant_results(plant, results):
    failed = sorted(n for n, (ok, _) in results.items() if not ok)
    if plant == "wrong_pass" and failed:
        results[failed[0]] = (True, "64.0 MB")
    elif plant == "swapped_ports" and len(results) >= 2:
        ports = sorted(results)
        results[ports[0]], results[ports[-1]] = results[ports[-1]], results[ports[0]]


def run_seed(build, seed, work, keep, plant=None):
    return run_seed_judged(build, seed, work, keep, (plant,))[plant]


def run_seed_judged(build, seed, work, keep, plants):
    """One run of the seed, judged once for each of `plants` (None: as the run left its results)."""
    plan = Plan(seed)
    folder = os.path.join(work, f"test-tool-seed{seed}")

    def judged(results, finding, plant, station):
        if plant:
            plant_results(plant, results)
        judge(build, plan, station, results, finding)

    return pc.run_seed(build, plan, folder, PROGRAM, RUN_TIMEOUT_S, write_station, read_results, judged, keep, plants)


def judge(build, plan, folder, results, finding):
    ports = set(range(1, plan.disks + 1))
    if set(results) != ports:
        finding("wrong_socket", f"results for ports {sorted(results)}, disks on hub ports {sorted(ports)}")
    # a must-fail disk passing and a fault-free disk failing in one run: two results swapped
    rightly_passed = pc.judge_ports(plan, ports, results, lambda r: r[0], finding,
                                    lambda n: f"port {n} failed without a fault of its own: {results[n][1]}")
    for n in sorted(ports):
        fault = plan.faults[n - 1]
        if n in results and not results[n][0] and fault.reason and fault.reason not in results[n][1]:
            finding("wrong_code", f"port {n} ({fault.kind}) failed with \"{results[n][1]}\"")
    judge_passed(build, plan, folder, sorted(rightly_passed), finding)


def judge_passed(build, plan, folder, numbers, finding):
    """What a host reads of each passed disk: a FAT volume that fsck.fat accepts, as large as its
    good blocks allow."""
    pc.judge_passed(build, folder, numbers,
                    lambda n: CAPACITY_FLOOR * good_bytes(plan, n) if plan.faults[n - 1].kind == "none" else 0, finding)
