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
import shutil
import subprocess
import tempfile

import fault_campaign as fc

# The firmware types of the older family the station tool makes, by chip code.
CHIPS = (0x12, 0x13, 0x22, 0x23, 0x24)
MIN_DISKS = 2
MAX_DISKS = 8
RUN_TIMEOUT_S = 180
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
    made = subprocess.run([fc.station_tool(build), "--disks", str(plan.disks), "--chip", f"0x{plan.chip:02X}",
                           "--wiring", "hub", "--seed", str(plan.seed), folder], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(made.stderr.strip())
    path = os.path.join(folder, "station.ini")
    with open(path, encoding="latin-1") as f:
        text = f.read()
    for n, (fault, bad) in enumerate(zip(plan.faults, plan.bad), 1):
        keys = {"write_protect": "0", "bad_blocks": bad}
        keys.update(fault.keys)
        text = fc.set_ini_keys(text, f"disk{n}", keys)
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write(text)


def read_results(path):
    """{port: (passed, text)} of the results file; None when it is missing."""
    if not os.path.exists(path):
        return None
    results = {}
    with open(path, encoding="latin-1") as f:
        for line in f.read().splitlines():
            m = RESULT_LINE.match(line)
            if m:
                results[int(m.group(1))] = (m.group(2) == "pass", m.group(3))
    return results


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
    plan = Plan(seed)
    folder = os.path.join(work, f"test-tool-seed{seed}")
    shutil.rmtree(folder, ignore_errors=True)
    counts = dict.fromkeys(fc.COUNTS, 0)
    findings = []

    def finding(kind, text):
        counts[kind] += 1
        findings.append(f"{kind}: {text}")

    write_station(build, plan, folder)
    results_file = os.path.join(folder, "results.txt")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ZQL_STATION=folder, ZQL_RUN_RESULTS=results_file)
    program = os.path.join(build, "mptest", "ZQL_Test", "ZQL_Test")
    try:
        done = subprocess.run([program], cwd=folder, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
        if done.returncode < 0 or done.returncode > 1:
            finding("crash", f"ZQL_Test ended with status {done.returncode}: {done.stderr.strip()[-300:]}")
    except subprocess.TimeoutExpired:
        finding("hang", f"ZQL_Test did not end within {RUN_TIMEOUT_S} s")
    results = read_results(results_file)
    if results is None:
        if not counts["crash"] and not counts["hang"]:
            finding("crash", "ZQL_Test wrote no results")
    else:
        if plant:
            plant_results(plant, results)
        judge(build, plan, folder, results, finding)
    if findings:
        findings.insert(0, plan.describe().replace("\n", "\n  "))
    elif not keep:
        shutil.rmtree(folder, ignore_errors=True)
    return findings, counts


def judge(build, plan, folder, results, finding):
    ports = set(range(1, plan.disks + 1))
    if set(results) != ports:
        finding("wrong_socket", f"results for ports {sorted(results)}, disks on hub ports {sorted(ports)}")
    passed = {n for n in ports if n in results and results[n][0]}
    # a must-fail disk passing and a fault-free disk failing in one run: two results swapped
    wrongly_passed = {n for n in passed if plan.faults[n - 1].must_fail}
    wrongly_failed = {n for n in ports if n in results and not results[n][0] and not plan.faults[n - 1].must_fail}
    if wrongly_passed and wrongly_failed:
        finding("wrong_socket", f"ports {sorted(wrongly_passed)} passed and {sorted(wrongly_failed)} failed "
                                "against their disks' faults")
    else:
        for n in sorted(wrongly_passed):
            finding("wrong_pass", f"port {n} passed with {plan.faults[n - 1].kind}")
        for n in sorted(wrongly_failed):
            finding("fault_free", f"port {n} failed without a fault of its own: {results[n][1]}")
    for n in sorted(ports):
        fault = plan.faults[n - 1]
        if n in results and not results[n][0] and fault.reason and fault.reason not in results[n][1]:
            finding("wrong_code", f"port {n} ({fault.kind}) failed with \"{results[n][1]}\"")
    judge_passed(build, plan, folder, sorted(passed - wrongly_passed), finding)


def judge_passed(build, plan, folder, numbers, finding):
    """What a host reads of each passed disk: a FAT volume that fsck.fat accepts, as large as its
    good blocks allow."""
    if not numbers:
        return
    scratch = tempfile.mkdtemp(prefix="judge-", dir=folder)
    try:
        wanted = {n: os.path.join(scratch, f"disk{n}.img") for n in numbers}
        failed = fc.disk_images(build, folder, wanted)
        for n in numbers:
            if n in failed:
                finding("wrong_pass", f"port {n} passed but a host reads nothing: {failed[n]}")
                continue
            offset, length = fc.first_partition(wanted[n])
            floor = CAPACITY_FLOOR * good_bytes(plan, n) if plan.faults[n - 1].kind == "none" else 0
            if length < floor:
                finding("wrong_pass", f"port {n} passed with {length} bytes, less than {int(floor)}")
            volume = fc.volume_copy(wanted[n], scratch)
            ok, why = fc.fsck_volume(volume)
            if not ok:
                finding("wrong_pass", f"port {n} passed with a volume fsck.fat refuses: {' '.join(why)}")
            os.remove(volume)
            os.remove(wanted[n])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def campaign(build, seeds, work, jobs, keep, budget=0, plant=None):
    """Runs the seeds; returns the totals and the count of runs."""
    import concurrent.futures
    import time
    totals = dict.fromkeys(fc.COUNTS, 0)
    runs = 0
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        pending = {}
        queue = list(seeds)
        while queue or pending:
            while queue and len(pending) < max(1, jobs):
                if budget and time.monotonic() - started > budget:
                    queue = []
                    break
                seed = queue.pop(0)
                pending[pool.submit(run_seed, build, seed, work, keep, plant)] = seed
            if not pending:
                break
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                seed = pending.pop(fut)
                findings, counts = fut.result()
                runs += 1
                for k in totals:
                    totals[k] += counts[k]
                print(f"seed {seed}: {'ok' if not any(counts.values()) else 'FINDINGS'}", flush=True)
                for line in findings:
                    print("  " + line, flush=True)
    return totals, runs
