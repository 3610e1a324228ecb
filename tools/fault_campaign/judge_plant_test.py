#!/usr/bin/env python3
"""The campaign's judge sees a wrong result: one seed of chip code 0x91 on a single bus, run once and
judged once with each kind of tampering the campaign can plant after a run (a disk that must fail
reported passed, a serial counter that never advances, a disk that survived its fault reported
failed, a disk exported at twice its capacity), each on its own copy of the station; each judging
must end with the finding that names the tampered socket.

    judge_plant_test.py --build BUILD
"""
import argparse
import os
import re
import shutil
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
        return f"the judge ended with status {status}, not 1"
    return None if caught else f"no finding \"{label}\" for socket {sockets[0]}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="judge-plants-")
    build = fc.snapshot(os.path.abspath(args.build), work)
    classes = fc.campaign_classes(build, work, CHIP, BUS)
    seed = pick_seed(classes)
    print(f"seed {seed} of chip code 0x{CHIP:02X}", flush=True)
    failures = 0
    # One production, judged once for each plant on its own copy of the station.
    runs = fc.run_seed_judged(build, classes, (seed, False), work, False, fc.PLANTS)
    for plant in fc.PLANTS:
        lines, counts = runs[plant]
        # as the campaign's exit status: 1 when the judge found anything
        status, out = int(any(counts.values())), "\n".join(lines)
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
