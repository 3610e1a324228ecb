"""What the campaigns of the programs that run unattended on a station share (the older test tool's,
test_tool_campaign.py, and the flash-sorting tool's, sorter_campaign.py): the station made, one
seed's run of the program, its results file read, each port's result judged against its disk's
fault and what a host reads of the passed disks, and the test that a campaign finds nothing on a
few seeds and catches every plant.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import fault_campaign as fc

HERE = os.path.dirname(os.path.abspath(__file__))


def make_station(build, args, folder, edit):
    """Makes the station tool's station of `args` in `folder`; edit(text) gives its station.ini."""
    made = subprocess.run([fc.station_tool(build), *args, folder], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(made.stderr.strip())
    edit_ini(os.path.join(folder, "station.ini"), edit)


def edit_ini(path, edit):
    """Rewrites the INI file at `path` as edit(text) gives it."""
    with open(path, encoding="latin-1") as f:
        text = f.read()
    with open(path, "w", encoding="latin-1", newline="") as f:
        f.write(edit(text))


def run_seed(build, plan, folder, program, timeout, write_station, read_results, judge, keep):
    """Writes the plan's station into `folder` (write_station(build, plan, folder)), runs the
    program (its path in the build) there once, offscreen and bounded in time, and hands its
    results (read_results(path), None when it wrote none) to judge(results, finding). Returns the
    findings (text lines, the plan's description first) and the counts; a station without findings
    is removed unless kept."""
    shutil.rmtree(folder, ignore_errors=True)
    counts = dict.fromkeys(fc.COUNTS, 0)
    findings = []

    def finding(kind, text):
        counts[kind] += 1
        findings.append(f"{kind}: {text}")

    write_station(build, plan, folder)
    results_file = os.path.join(folder, "results.txt")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ZQL_STATION=folder, ZQL_RUN_RESULTS=results_file)
    name = os.path.basename(program)
    try:
        done = subprocess.run([os.path.join(build, program)], cwd=folder, env=env, capture_output=True, text=True,
                              timeout=timeout)
        if done.returncode < 0 or done.returncode > 1:
            finding("crash", f"{name} ended with status {done.returncode}: {done.stderr.strip()[-300:]}")
    except subprocess.TimeoutExpired:
        finding("hang", f"{name} did not end within {timeout} s")
    results = read_results(results_file)
    if results is None:
        if not counts["crash"] and not counts["hang"]:
            finding("crash", f"{name} wrote no results")
    else:
        judge(results, finding)
    if findings:
        findings.insert(0, plan.describe().replace("\n", "\n  "))
    elif not keep:
        shutil.rmtree(folder, ignore_errors=True)
    return findings, counts


def read_results(path, line, result):
    """{port: result(match)} of the lines of the results file that match `line` (the port its first
    group); None when the file is missing."""
    if not os.path.exists(path):
        return None
    results = {}
    with open(path, encoding="latin-1") as f:
        for text in f.read().splitlines():
            m = line.match(text)
            if m:
                results[int(m.group(1))] = result(m)
    return results


def judge_ports(plan, ports, results, passed, finding, fault_free):
    """Each port's result against its disk's fault (passed(result) tells a pass): a disk that must
    fail and passed is a wrong pass, one that failed without such a fault a fault-free failure
    (fault_free(port) says why), both in one run a result on the wrong port. Returns the ports
    that passed rightly."""
    passed_ports = {n for n in ports if n in results and passed(results[n])}
    wrongly_passed = {n for n in passed_ports if plan.faults[n - 1].must_fail}
    wrongly_failed = {n for n in ports if n in results and not passed(results[n]) and not plan.faults[n - 1].must_fail}
    if wrongly_passed and wrongly_failed:
        finding("wrong_socket", f"ports {sorted(wrongly_passed)} passed and {sorted(wrongly_failed)} failed "
                                "against their disks' faults")
    else:
        for n in sorted(wrongly_passed):
            finding("wrong_pass", f"port {n} passed with {plan.faults[n - 1].kind}")
        for n in sorted(wrongly_failed):
            finding("fault_free", fault_free(n))
    return passed_ports - wrongly_passed


def judge_passed(build, folder, numbers, floor, finding):
    """What a host reads of each passed disk: a FAT volume that fsck.fat accepts, of at least
    floor(number) bytes."""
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
            least = floor(n)
            if length < least:
                finding("wrong_pass", f"port {n} passed with {length} bytes, less than {int(least)}")
            volume = fc.volume_copy(wanted[n], scratch)
            ok, why = fc.fsck_volume(volume)
            if not ok:
                finding("wrong_pass", f"port {n} passed with a volume fsck.fat refuses: {' '.join(why)}")
            os.remove(volume)
            os.remove(wanted[n])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# ---------------------------------------------------------------- the test of a campaign's judge

LAST = re.compile(r"runs (\d+), crashes (\d+), hangs (\d+), wrong passes (\d+), results on a wrong socket (\d+), "
                  r"wrong codes (\d+), fault-free failures (\d+)")
# Where each kind of finding stands among the numbers of the last line.
COUNT_INDEX = {"wrong_pass": 3, "wrong_socket": 4, "fault_free": 6}


def campaign_run(build, program, seeds, plant=None):
    """The program's campaign of the seeds: its exit status, the numbers of its last line and its
    output."""
    args = [sys.executable, os.path.join(HERE, "fault_campaign.py"), "--program", program, "--build", build,
            "--jobs", "2"]
    if plant:
        args += ["--plant", plant]
    done = subprocess.run(args + [seeds], capture_output=True, text=True)
    lines = done.stdout.strip().splitlines()
    m = LAST.fullmatch(lines[-1]) if lines else None
    if not m:
        raise SystemExit(f"no last line:\n{done.stdout}\n{done.stderr}")
    return done.returncode, [int(x) for x in m.groups()], done.stdout


def judge_test(program, seeds, runs, plants):
    """The program's campaign ends the seeds (`runs` of them) with a last line of zeros, and on the
    same seeds counts each plant as the kind of finding it is paired with; the test's exit status."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = ap.parse_args().build
    failures = []
    status, counts, out = campaign_run(build, program, seeds)
    if status != 0 or counts[0] != runs or any(counts[1:]):
        failures.append(f"the plain campaign found something:\n{out}")
    for plant, kind in plants:
        status, counts, out = campaign_run(build, program, seeds, plant)
        if status == 0 or counts[COUNT_INDEX[kind]] == 0:
            failures.append(f"the judge missed the planted {plant}:\n{out}")
    for f in failures:
        print(f)
    return 1 if failures else 0
