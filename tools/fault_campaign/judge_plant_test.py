#!/usr/bin/env python3
"""The campaign's judge sees a wrong result: one seed of chip code 0x91 on a single bus run once with each kind of
tampering the campaign can plant after a run (a disk that must fail reported passed, a serial
counter that never advances, a disk that survived its fault reported failed, a disk exported at
twice its capacity), and each run must end with the finding that names the tampered socket.

    judge_plant_test.py --build BUILD
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fault_campaign as fc  # noqa: E402

CHIP = 0x91
BUS = "single"


def pick_seed(classes):
    """A seed whose station has a disk that must fail, a disk with a fault it must survive, enough
    plain disks for two serials, and serials counted from CurrentSN."""
    for seed in range(1, 1000):
        plan = fc.plan_station(seed, classes)
        faults = [d[2] for d in plan.disks.values()]
        if (plan.serial.counted() and any(f.must_fail and f.kind in ("write_protect", "too_many_bad") for f in faults)
                and any(f.kind == "bit_flips" for f in faults)
                and sum(f.kind == "none" for f in faults) >= 3):
            return seed
    raise SystemExit("no seed with the disks the plants need")


# What each plant must be caught as: the finding's label and the text after the tampered socket.
EXPECTED = {
    "wrong_pass": ("wrong pass", r"\) passed$"),
    "survivable_failed": ("wrong code", r"failed with \d+, (not|a fault it must survive)"),
    "serial_stuck": ("wrong pass", r"passed disks share serials"),
    "wrong_capacity": ("wrong pass", r"passed, but offers \d+ sectors"),
}


def run_plant(build, seed, plant, work):
    folder = tempfile.mkdtemp(prefix=f"{plant}-", dir=work)
    done = subprocess.run([sys.executable, os.path.join(HERE, "fault_campaign.py"), "--build", build, "--jobs", "1",
                           "--chip", f"0x{CHIP:02X}", "--bus", BUS, "--work", folder, "--plant", plant, f"{seed}-{seed}"],
                          capture_output=True, text=True, timeout=fc.RUN_TIMEOUT_S + 120)
    return plant, done.returncode, done.stdout + done.stderr


def judged(plant, status, out):
    """None when the judge caught the plant, else why not."""
    m = re.search(rf"plant {plant}: (.*)", out)
    if not m:
        return "the run planted nothing"
    sockets = re.findall(r"socket (\d+)", m.group(1))
    if not sockets:
        return f"the plant found nothing to tamper with: {m.group(1)}"
    label, text = EXPECTED[plant]
    if plant == "serial_stuck":
        # the same serial on every disk, and a counter left where the run found it
        caught = re.search(rf"{label}: {text}", out, re.M) and re.search(rf"{label}: CurrentSN is", out, re.M)
    else:
        caught = re.search(rf"^\s*seed \d+: {label}: socket {sockets[0]} .*{text}", out, re.M)
    if status != 1:
        return f"the campaign ended with status {status}, not 1"
    return None if caught else f"no finding \"{label}\" for socket {sockets[0]}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="judge-plants-")
    classes = fc.campaign_classes(build, work, CHIP, BUS)
    seed = pick_seed(classes)
    print(f"seed {seed} of chip code 0x{CHIP:02X}", flush=True)
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for plant, status, out in pool.map(lambda p: run_plant(build, seed, p, work), fc.PLANTS):
            why = judged(plant, status, out)
            lines = [l for l in out.splitlines() if re.match(r"\s*seed \d+: ", l) and "station kept" not in l]
            print(f"--- plant {plant}: {'caught' if why is None else 'MISSED: ' + why}")
            for line in lines:
                print("   " + line.strip())
            failures += why is not None
    if failures:
        print(f"{failures} plants not caught; runs kept in {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
