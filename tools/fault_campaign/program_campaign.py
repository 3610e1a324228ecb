"""What the campaigns of the programs that run unattended on a station share (the older test tool's,
test_tool_campaign.py, and the flash-sorting tool's, sorter_campaign.py): the station made, one
seed's run of the program, its results file read, each port's result judged against its disk's
fault and what a host reads of the passed disks, and the test that a campaign finds nothing on a
few seeds and catches every plant.
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import tempfile

import fault_campaign as fc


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


def run_seed(build, plan, folder, program, timeout, write_station, read_results, judge, keep, plants=(None,)):
    """Writes the plan's station into `folder` (write_station(build, plan, folder)), runs the
    program (its path in the build) there once, offscreen and bounded in time, and hands its
    results (read_results(path), None when it wrote none) to judge(results, finding, plant, station)
    once for each of `plants` (None: as the run left them), each on its own copy of the station when
    there are several. Returns {plant: (findings, counts)}, findings text lines with the plan's
    description first; a station without findings is removed unless kept."""
    shutil.rmtree(folder, ignore_errors=True)
    run = fc.Findings()
    write_station(build, plan, folder)
    results_file = os.path.join(folder, "results.txt")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ZQL_STATION=folder, ZQL_RUN_RESULTS=results_file)
    name = os.path.basename(program)
    try:
        done = subprocess.run([os.path.join(build, program)], cwd=folder, env=env, capture_output=True, text=True,
                              timeout=timeout)
        if done.returncode < 0 or done.returncode > 1:
            run("crash", f"{name} ended with status {done.returncode}: {done.stderr.strip()[-300:]}")
    except subprocess.TimeoutExpired:
        run("hang", f"{name} did not end within {timeout} s")
    results = read_results(results_file)
    if results is None and not run.counts["crash"] and not run.counts["hang"]:
        run("crash", f"{name} wrote no results")
    stations = {plants[0]: folder}
    for plant in plants[1:]:
        stations[plant] = f"{folder}-{plant}"
        shutil.rmtree(stations[plant], ignore_errors=True)
        # the emulated disks are sparse files of their whole flash
        subprocess.run(["cp", "-a", "--sparse=always", "--reflink=auto", folder, stations[plant]], check=True)
    judged = {}
    for plant, station in stations.items():
        finding = run.copy()
        if results is not None:
            judge(dict(results), finding, plant, station)
        if finding.lines:
            finding.lines.insert(0, plan.describe().replace("\n", "\n  "))
        elif not keep:
            shutil.rmtree(station, ignore_errors=True)
        judged[plant] = (finding.lines, finding.counts)
    return judged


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

def judge_test(program, seeds, runs, plants):
    """The program's campaign ends the seeds (`runs` of them) without findings, and the same runs,
    each judged again once for each plant on its own copy of its station, count each plant as the
    kind of finding it is paired with; the test's exit status."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = os.path.abspath(ap.parse_args().build)
    if program == "ZQL_Test":
        import test_tool_campaign as module
        programs = fc.TEST_TOOL_PROGRAMS
    else:
        import sorter_campaign as module
        programs = fc.SORTER_PROGRAMS
    work = tempfile.mkdtemp(prefix="judge-test-")
    build = fc.snapshot(build, work, programs)
    numbers = [s for s, _ in fc.parse_seeds(seeds)]
    names = (None,) + tuple(plant for plant, _ in plants)
    # Two seeds' runs side by side, as the campaign's --jobs 2.
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        judged = list(pool.map(lambda seed: module.run_seed_judged(build, seed, work, False, names), numbers))
    failures = []

    def totals(plant):
        return {k: sum(j[plant][1][k] for j in judged) for k in fc.COUNTS}

    def shown(plant):
        return "\n".join(line for j in judged for line in j[plant][0])

    if len(judged) != runs or any(totals(None).values()):
        failures.append(f"the plain campaign found something:\n{shown(None)}")
    for plant, kind in plants:
        if not any(totals(plant).values()) or totals(plant)[kind] == 0:
            failures.append(f"the judge missed the planted {plant}:\n{shown(plant)}")
    for f in failures:
        print(f)
    if not failures:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0
