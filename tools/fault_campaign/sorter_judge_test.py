#!/usr/bin/env python3
"""The flash-sorting tool's campaign: two seeds end with a last line of zeros, and the judge sees a
result tampered with after the run (a failed port reported passed, the results of two ports
swapped, a disk without a fault reported failed, a passed disk read back with another identity) on
the same seeds.

    sorter_judge_test.py --build BUILD
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# Seed 4 holds failing disks (write-protected, hanging) beside disks without a fault.
SEEDS = "2,4"
LAST = re.compile(r"runs (\d+), crashes (\d+), hangs (\d+), wrong passes (\d+), results on a wrong socket (\d+), "
                  r"wrong codes (\d+), fault-free failures (\d+)")


def campaign(build, plant=None):
    args = [sys.executable, os.path.join(HERE, "fault_campaign.py"), "--program", "ChipGrade_MP_9930", "--build", build,
            "--jobs", "2"]
    if plant:
        args += ["--plant", plant]
    done = subprocess.run(args + [SEEDS], capture_output=True, text=True)
    lines = done.stdout.strip().splitlines()
    m = LAST.fullmatch(lines[-1]) if lines else None
    if not m:
        raise SystemExit(f"no last line:\n{done.stdout}\n{done.stderr}")
    return done.returncode, [int(x) for x in m.groups()], done.stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = ap.parse_args().build
    failures = []
    status, counts, out = campaign(build)
    if status != 0 or counts[0] != 2 or any(counts[1:]):
        failures.append(f"the plain campaign found something:\n{out}")
    # wrong passes is the fourth count, results on a wrong socket the fifth, fault-free failures the seventh
    for plant, index in (("wrong_pass", 3), ("swapped_ports", 4), ("fault_free_failed", 6), ("wrong_identity", 3)):
        status, counts, out = campaign(build, plant)
        if status == 0 or counts[index] == 0:
            failures.append(f"the judge missed the planted {plant}:\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
