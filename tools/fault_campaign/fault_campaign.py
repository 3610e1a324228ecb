#!/usr/bin/env python3
"""A seeded fault campaign of the production program.

For every seed it draws one controller class among every class the station tool can make, writes
a 16-socket emulated station of that class whose disks each get a geometry (flash, blocks, pages,
page size, CEs, bus, factory-bad blocks) and a fault drawn from the seed, takes the class's setting
file from the station tool with a serial format, counter and volume label drawn from the seed, runs
one handler-driven production of all sockets through the real ZQL_MP (offscreen, driven by the
handler peer over a pseudo-terminal, bounded in time) and judges every socket with readers of its
own: what a host reads of a passed disk (fsck.fat, its capacity against its flash, the volume
label, a file written after the run and read back through the controller), the identity and the
serial in the controller's card information store, and the code of a failed disk against the
codes that name its fault. The last line counts runs, crashes, hangs, wrong passes, results on a
wrong socket, wrong codes and disks that failed without a fault of their own (a fault of the tools
or of the emulator); the exit status is 0 only when all but the runs are 0.

    fault_campaign.py --build BUILD [--jobs 3] [--regressions FILE] [--keep] [--work DIR]
                      [--chip 0xNN] [--bus single|interleaved] [--plant KIND] SEEDS
    fault_campaign.py --program ZQL_Test --build BUILD [--jobs 3] [--keep] [--work DIR] SEEDS
    fault_campaign.py --program ChipGrade_MP_9930 --build BUILD [--jobs 3] [--sorter-regressions FILE]
                      [--keep] [--work DIR] SEEDS

SEEDS is N (seeds 1..N), A-B, or a comma list. The seeds of the regression file run first.
--plant tampers with a run's results after the run, to show that the judge sees it (tests only).
"""
import argparse
import concurrent.futures
import datetime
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
SECTOR = 512

# The chip codes the station tool made stations for before it could list them; used only when
# the tool has no --list-chips.
FALLBACK_CHIPS = (0x32, 0x33, 0x60, 0x61, 0x62, 0x70, 0x71, 0x72, 0x74, 0x75, 0x76, 0x77, 0x78, 0x81, 0x82,
                  0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x8A, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95)

# What the setting files the station tool writes program into every disk.
SETTING_VID = 0x1234
SETTING_PID = 0x5678
SETTING_VENDOR = "ZQL"
SETTING_PRODUCT = "Flash Disk"
STATION_MAC = "02005E10203F"   # the station's address as the serials of format 2 carry it

OK = 0
WRITE_PROTECT = 2
NO_FLASH = 3
TOO_MANY_BAD = 7
TOO_FEW_FOR_SYSTEM_AREA = 8
CIS_NOT_FOUND = 9
ROM_TEST = 16
RAM_TEST = 17
DOS_FORMAT = 19
NOT_RECOGNISED = 23
PREFORMAT = 25
LAYOUT = 28
COPY_TEST = 29
PARTITION_VERIFY = 40
PARTITION_WRITE = 41
NO_ANSWER = 80
FLASH_READ = 81
FINAL_NO_CHIP = 100
FINAL_CIS = 102
FINAL_IDENTITY = (107, 108, 109, 110)
FINAL_FILE_SYSTEM = 114
NOT_SUPPORTED = 255
# What a disk whose data do not come back as written fails with: the file system written or
# checked, the layout written or read back, the zero fill, the final check of the volume.
DATA_CODES = {DOS_FORMAT, LAYOUT, COPY_TEST, PARTITION_VERIFY, PARTITION_WRITE, FINAL_FILE_SYSTEM}
GONE_CODES = {NO_ANSWER, NOT_RECOGNISED}

# What a run can find, in the order of the last line. A fault-free disk that fails says that the
# tools or the emulator are at fault, or that a result landed on the wrong socket.
COUNTS = ("crash", "hang", "wrong_pass", "wrong_socket", "wrong_code", "fault_free")
PLANTS = ("wrong_pass", "serial_stuck", "survivable_failed", "wrong_capacity")
# What the test tool's campaign plants (test_tool_campaign.py).
TEST_TOOL_PLANTS = ("wrong_pass", "swapped_ports")
SORTER_PLANTS = ("wrong_pass", "swapped_ports", "fault_free_failed", "wrong_identity")

# A run longer than this is a hang of the program (a faultless run takes about 20 s).
RUN_TIMEOUT_S = 240
PEER_TIMEOUT_S = 200
EXIT_WAIT_S = 30

# Passed disks of a run that get a file written and read back after it (each write and read
# goes through the whole disk, so not all of them).
FILE_CHECKS = 2

# A produced disk offers at least this share of its good blocks' bytes: the engines keep a few
# blocks for the system area and as spares, never a fifth of the flash.
CAPACITY_FLOOR = 0.80


# ---------------------------------------------------------------- the classes and their geometries

class ChipClass:
    """A controller class the station tool makes stations for: its setting file and, per bus, the
    keys of a disk of it as the tool writes them."""

    def __init__(self, chip, disks, setting):
        self.chip = chip
        self.disks = disks          # bus -> {key: value} of the tool's first disk
        self.setting = setting

    def name(self):
        return f"0x{self.chip:02X}"


def station_tool(build):
    return os.path.join(build, "tools", "make_station", "zql_make_station")


def listed_chips(tool):
    done = subprocess.run([tool, "--list-chips"], capture_output=True, text=True)
    chips = [int(line, 16) for line in done.stdout.split() if re.fullmatch(r"0x[0-9A-Fa-f]{2}", line)]
    return chips if done.returncode == 0 and chips else list(FALLBACK_CHIPS)


def read_sections(text):
    """{section: {key: value}} of an INI text, names lower-cased, comments after a blank cut."""
    out, section = {}, None
    for line in text.splitlines():
        s = line.strip()
        if not s or s.startswith(";"):
            continue
        if s.startswith("[") and s.endswith("]"):
            section = s[1:-1].strip().lower()
            out.setdefault(section, {})
        elif "=" in s and section is not None:
            k, v = s.split("=", 1)
            out[section][k.strip().lower()] = v.split(" ;", 1)[0].strip()
    return out


def chip_classes(build, scratch):
    """Every class the station tool makes, each as the tool writes it, in chip order."""
    tool = station_tool(build)
    classes = []
    for chip in sorted(set(listed_chips(tool))):
        disks, setting = {}, None
        for bus in ("single", "interleaved"):
            folder = tempfile.mkdtemp(prefix=f"class{chip:02X}{bus}-", dir=scratch)
            made = subprocess.run([tool, "--chip", f"0x{chip:02X}", "--bus", bus, "--disks", "1", folder],
                                  capture_output=True, text=True)
            if made.returncode == 0:
                with open(os.path.join(folder, "station.ini"), encoding="latin-1") as f:
                    keys = read_sections(f.read()).get("disk1", {})
                disks[bus] = {k: v for k, v in keys.items() if k not in ("bad_blocks", "write_protect", "hub_port")}
                if setting is None:
                    with open(os.path.join(folder, "program", "INI", "STATION.INI"), "rb") as f:
                        setting = f.read().decode("latin-1")
            shutil.rmtree(folder, ignore_errors=True)
        if disks:
            classes.append(ChipClass(chip, disks, setting))
    return classes


class Geometry:
    def __init__(self, keys):
        self.keys = dict(keys)
        self.blocks = int(keys["blocks"])
        self.pages = int(keys["pages"])
        self.page_size = int(keys["page_size"])
        self.ces = int(keys.get("ces", 1))
        self.bus = keys.get("bus", "single")

    def block_bytes(self):
        return self.pages * self.page_size

    def describe(self):
        return (f"{self.keys['flash_id']}, {self.ces} CE {self.bus}, {self.blocks} blocks of {self.pages} x "
                f"{self.page_size}")


# Parts the engines of the chip codes from 0x60 on know by their device byte, single-level cells:
# (device, blocks a CE, pages a block), 2 KB pages. A multi-level part of the same device keeps
# half the blocks of twice the pages.
LARGE_PAGE_PARTS = ((0xF1, 1024, 64), (0xDA, 2048, 64))
MLC_BIT = 0x04
BLOCK_SIZE_BITS = 0x30
BLOCK_256K = 0x20


def geometry_choices(chip, template):
    """The geometries a disk of the class may get: the station tool's own, and for the classes
    whose engines read the flash's size from its device byte, the other large-page parts."""
    choices = [template]
    ids = template.get("flash_id", "").split()
    # 0x60 takes one device only; the 0xBx controllers learn their flash from the program they
    # are sent, not from the identification rows.
    if chip <= 0x60 or 0xB0 <= chip <= 0xBF or len(ids) < 4 or "/" in template.get("flash_id", ""):
        return choices
    device, third = int(ids[1], 16), int(ids[2], 16)
    if third & MLC_BIT or device not in [p[0] for p in LARGE_PAGE_PARTS] or template.get("page_size") != "2048":
        return choices
    for part, blocks, pages in LARGE_PAGE_PARTS:
        for mlc in (False, True):
            if part == device and not mlc:
                continue
            if mlc and part != 0xDA:
                continue
            keys = dict(template)
            flash = ids[:]
            flash[1] = f"{part:02X}"
            if mlc:
                flash[2] = f"{third | MLC_BIT:02X}"
                # The 4th byte says the block size (bits 4-5: 64 KB << n), which the 0xA class
                # reads: twice the pages make a block of 256 KB.
                flash[3] = f"{(int(flash[3], 16) & ~BLOCK_SIZE_BITS) | BLOCK_256K:02X}"
            keys["flash_id"] = " ".join(flash)
            keys["blocks"] = str(blocks // 2 if mlc else blocks)
            keys["pages"] = str(pages * 2 if mlc else pages)
            keys["page_size"] = "2048"
            choices.append(keys)
    return choices


def draw_geometry(rng, chip_class):
    bus = rng.choice(sorted(chip_class.disks))
    template = chip_class.disks[bus]
    keys = dict(rng.choice(geometry_choices(chip_class.chip, template)))
    if bus == "single":
        keys["ces"] = str(rng.choice([1, 1, 2]))
    for k in ("blocks", "pages", "page_size"):
        keys.setdefault(k, {"blocks": "2048", "pages": "64", "page_size": "2048"}[k])
    return Geometry(keys)


# ---------------------------------------------------------------- faults

class Fault:
    """One disk's seeded fault: its station keys, and what the production must make of it.

    `must_fail`: the fault makes the disk unusable, so it must fail. `codes`: the codes that name
    the fault; a failing disk must carry one of them. A fault that may be survived (`must_fail`
    false) must pass or fail with one of them; one without codes must pass.
    """

    def __init__(self, kind, keys, must_fail=False, codes=()):
        self.kind = kind
        self.keys = keys
        self.must_fail = must_fail
        self.codes = set(codes)

    def describe(self):
        keys = "; ".join(f"{k} = {len(v.split(','))} blocks" if k == "bad_blocks" else f"{k} = {v}"
                         for k, v in self.keys.items())
        return f"{self.kind} ({keys})" if keys else self.kind


def block_list(rng, geometry, count, ces=None):
    picked = set()
    ces = range(geometry.ces) if ces is None else ces
    while len(picked) < count:
        picked.add((rng.choice(list(ces)), rng.randint(1, geometry.blocks - 1)))
    return ", ".join(f"{ce}:{b}" for ce, b in sorted(picked))


def ram_tested(chip, address):
    """Whether the controller RAM test of the chip code covers the address."""
    if chip & 0x80:
        window = address & ~0x1FF
        return (0x9000 <= window < 0xC800 and (window >> 8) & 0x0F < 8 and window != 0xC000
                and not (window == 0xC200 and chip >= 0x82))
    return any(a <= address < a + 0x200 for a in ram_windows_low())


def ram_windows_low():
    return [(((i & 3) | 8) + (i // 4) * 8) * 0x200 for i in range(1, 12)]


def skips_controller_test(chip):
    """The 0xB0-0xB8 class downloads its production program instead of testing ROM and RAM."""
    return 0xB0 <= chip <= 0xB8


def short_of_blocks_codes(chip):
    """How a class ends a flash short of good blocks. The 0xA and 0xB classes have no good-block
    rule: their system-area builder runs short of blocks (8), and the 0xB class reports every failed
    build as a failed system area (25); the others count their good blocks (7)."""
    if 0xA0 <= chip <= 0xB8:
        return {TOO_FEW_FOR_SYSTEM_AREA} | ({PREFORMAT} if skips_controller_test(chip) else set())
    return {TOO_MANY_BAD}


def tested_ram_window(rng, chip):
    if chip & 0x80:
        return rng.choice([a for a in range(0x9000, 0xC800, 0x200) if ram_tested(chip, a)])
    return rng.choice(ram_windows_low())


# What a failing command must fail a disk with: the step that needs the command names it.
COMMAND_CODES = {
    "FF 02": {NOT_RECOGNISED, NOT_SUPPORTED, FINAL_NO_CHIP},   # the chip code is unreadable
    "FF 03 68": {NO_FLASH},                                     # the flash cannot be identified
    "FF 1C": {PREFORMAT, FINAL_CIS, *FINAL_IDENTITY},           # the card information is not written
    "FF 1B": {CIS_NOT_FOUND, FINAL_CIS},                        # nor read
    "FF 03 7C": {NO_FLASH, TOO_MANY_BAD, PREFORMAT},            # no block can be told usable
    "FF 09": {PREFORMAT},                                       # a flash write
    "FF 0A": {FLASH_READ},                                      # a flash read
    "FF 06": {ROM_TEST},
    "FF 11": {RAM_TEST},
    "FF 12": {RAM_TEST},
    "12": {NOT_RECOGNISED},
    "25": {CIS_NOT_FOUND, *DATA_CODES},
    "28": DATA_CODES | {FLASH_READ},
    "2A": DATA_CODES,
}


# The faults of a disk's commands and of its link, drawn alike by this campaign and the first one:
# a command that fails, one that hangs once or twice or for good, a disk pulled out at a command
# or after a time, and put back or not.
COMMAND_FAULTS = ("fail_command", "hang_some", "hang_all", "unplug", "unplug_replug", "unplug_time")
HANGS = ["FF 02", "FF 03 68", "FF 1C", "FF 09", "FF 0A", "28", "2A"]
HANGS_ALL = ["FF 02", "FF 03 68", "FF 1C", "FF 09", "FF 0A", "2A", "28"]
UNPLUGS = ["FF 02", "FF 03 68", "FF 1C", "FF 09", "FF 0A", "2A", "FF 03 66"]


def draw_command_fault(rng, kind, commands):
    """A fault of one of the COMMAND_FAULTS kinds; the command that fails is one of `commands`."""
    # A host reads and writes a disk with the standard commands only: a disk that cannot answer one
    # of them is unusable, one without a vendor command may still be made (the production then
    # has to get by without it, and the disk must come out good).
    if kind == "fail_command":
        cmd = rng.choice(commands)
        return Fault(kind, {"fail_command": cmd}, must_fail=not cmd.startswith("FF"), codes=COMMAND_CODES[cmd])
    if kind == "hang_some":
        cmd = rng.choice(HANGS)
        return Fault(kind, {"hang_command": cmd, "hang_count": rng.randint(1, 2)},
                     codes=GONE_CODES | COMMAND_CODES[cmd])
    if kind == "hang_all":
        cmd = rng.choice(HANGS_ALL)
        # A command that never completes has failed for the step that sent it.
        return Fault(kind, {"hang_command": cmd}, must_fail=not cmd.startswith("FF"), codes=GONE_CODES | COMMAND_CODES[cmd])
    if kind == "unplug":
        # Whether the disk is still in use at the n-th command depends on the flow: it may pass
        # before the fault fires, and then it must be good. Within its first commands it is gone
        # for certain: a disk that goes during the run does not answer, one that goes while the
        # program looks at the disks before the run is not recognised.
        draw = rng.random()
        if draw < 0.3:
            return Fault(kind, {"unplug_after": rng.randint(1, 20)}, must_fail=True, codes=GONE_CODES)
        if draw < 0.6:
            return Fault(kind, {"unplug_after": rng.randint(1, 3000)}, codes=GONE_CODES)
        cmd = rng.choice(UNPLUGS)
        return Fault(kind, {"unplug_command": cmd, "unplug_count": rng.randint(1, 3)}, codes=GONE_CODES)
    if kind == "unplug_replug":
        return Fault(kind, {"unplug_after": rng.randint(1, 3000), "replug_after_ms": rng.randint(100, 8000)},
                     codes=GONE_CODES)
    if kind == "unplug_time":
        keys = {"unplug_after": f"{rng.randint(500, 20000)}ms"}
        if rng.random() < 0.5:
            keys["replug_after_ms"] = rng.randint(100, 5000)
        return Fault(kind, keys, codes=GONE_CODES)
    raise AssertionError(kind)


def draw_fault(rng, chip, geometry):
    """A fault for one disk, drawn from the seed's generator."""
    kind = rng.choice([
        "none", "none", "fail_command", "hang_some", "hang_all", "unplug", "unplug_replug",
        "unplug_time", "bit_flips", "bit_flips_uncorrectable", "read_flip", "program_fail", "erase_fail",
        "wear", "too_many_bad", "write_protect", "rom", "ram",
    ])
    if kind == "none":
        return Fault(kind, {})
    if kind in COMMAND_FAULTS:
        return draw_command_fault(rng, kind, sorted(COMMAND_CODES))
    if kind == "bit_flips":
        # The controller corrects them: nothing a host or the production reads is wrong.
        return Fault(kind, {"bit_flips": rng.randint(1, 4), "ecc_bits": 4})
    if kind == "bit_flips_uncorrectable":
        # Pages that read wrong fail the flash test: the class may run out of good blocks, or the
        # port's count of good blocks after the format may fall short.
        return Fault(kind, {"bit_flips": rng.randint(5, 8), "ecc_bits": 4}, must_fail=True,
                     codes=DATA_CODES | {FLASH_READ, TOO_MANY_BAD, PREFORMAT} | short_of_blocks_codes(chip))
    if kind == "read_flip":
        # A weak byte in the first sectors: the partition table, the boot sector or the FAT. Where
        # the production reads it back it must fail for its data; elsewhere the disk may pass.
        return Fault(kind, {"read_flip": f"{rng.randint(0, 100)}:{rng.randint(0, 511)}"}, codes=DATA_CODES)
    if kind in ("program_fail", "erase_fail"):
        # A few blocks that fail are retired; one the system area needs fails the preformat.
        return Fault(kind, {kind: block_list(rng, geometry, rng.randint(1, 8))}, codes={PREFORMAT})
    if kind == "wear":
        # Blocks that wear out after a few erases: the format, the system area or the host's
        # writes run out of blocks.
        return Fault(kind, {"wear_limit": rng.randint(1, 6)},
                     codes=DATA_CODES | {TOO_MANY_BAD, PREFORMAT} | short_of_blocks_codes(chip))
    if kind == "too_many_bad":
        # Well over half the blocks of every flash bad: no class may offer such a disk.
        count = int(geometry.blocks * rng.uniform(0.6, 0.7)) * geometry.ces
        return Fault(kind, {"bad_blocks": block_list(rng, geometry, count)}, must_fail=True,
                     codes=short_of_blocks_codes(chip))
    if kind == "write_protect":
        return Fault(kind, {"write_protect": 1}, must_fail=True, codes={WRITE_PROTECT})
    # The classes whose controllers skip the ROM and RAM test cannot see these faults.
    untested = skips_controller_test(chip)
    if kind == "rom":
        # The 0xA class passes a ROM it has no sum for (0xA8-0xAB) with a log line.
        rom_unknown = 0xA8 <= chip <= 0xAB
        return Fault(kind, {"rom_fault": 1}, must_fail=not (untested or rom_unknown), codes={ROM_TEST})
    if kind == "ram":
        # A stuck bit in a window the RAM test covers must fail the disk; elsewhere it is RAM the
        # controller leaves alone.
        if rng.random() < 0.5:
            address = tested_ram_window(rng, chip) + rng.randint(0, 511)
        else:
            address = rng.randint(0, 0xFFFF)
        spec = f"0x{address:04X}:{rng.randint(0, 7)}:{rng.randint(0, 1)}"
        if ram_tested(chip, address) and not untested:
            return Fault(kind, {"ram_stuck_bit": spec}, must_fail=True, codes={RAM_TEST})
        return Fault(kind, {"ram_stuck_bit": spec})
    raise AssertionError(kind)


# The first campaign drew every station of chip code 0x91 on one bus and one geometry, with
# serials from the time; the regression seeds it found replay the stations it drew for them.
FIRST_COMMANDS = ["FF 02", "FF 03 68", "FF 1C", "FF 1B", "FF 03 7C", "FF 09", "FF 0A", "FF 06", "FF 11", "FF 12",
                  "28", "2A", "25", "12"]
FIRST_KINDS = ["none", "none", "fail_command", "hang_some", "hang_all", "unplug", "unplug_replug", "unplug_time",
               "bit_flips", "bit_flips_uncorrectable", "read_flip", "program_fail", "erase_fail", "wear",
               "too_many_bad", "write_protect", "rom", "ram"]
FIRST_CHIP = 0x91
FIRST_BLOCKS = 2048


def draw_first_fault(rng):
    """A fault as the first campaign drew it (the same draws in the same order), judged as now."""
    def blocks(count):
        return ", ".join(f"0:{b}" for b in sorted(rng.sample(range(1, FIRST_BLOCKS), count)))
    kind = rng.choice(FIRST_KINDS)
    if kind == "none":
        return Fault(kind, {})
    if kind in COMMAND_FAULTS:
        return draw_command_fault(rng, kind, FIRST_COMMANDS)
    if kind == "bit_flips":
        return Fault(kind, {"bit_flips": rng.randint(1, 4), "ecc_bits": 4})
    if kind == "bit_flips_uncorrectable":
        return Fault(kind, {"bit_flips": rng.randint(5, 8), "ecc_bits": 4}, must_fail=True,
                     codes=DATA_CODES | {FLASH_READ, TOO_MANY_BAD, PREFORMAT})
    if kind == "read_flip":
        return Fault(kind, {"read_flip": f"{rng.randint(0, 100)}:{rng.randint(0, 511)}"}, codes=DATA_CODES)
    if kind in ("program_fail", "erase_fail"):
        return Fault(kind, {kind: blocks(rng.randint(1, 8))}, codes={PREFORMAT})
    if kind == "wear":
        return Fault(kind, {"wear_limit": rng.randint(1, 6)}, codes=DATA_CODES | {TOO_MANY_BAD, PREFORMAT})
    if kind == "too_many_bad":
        return Fault(kind, {"bad_blocks": blocks(rng.randint(1000, 1400))}, must_fail=True, codes={TOO_MANY_BAD})
    if kind == "write_protect":
        return Fault(kind, {"write_protect": 1}, must_fail=True, codes={WRITE_PROTECT})
    if kind == "rom":
        return Fault(kind, {"rom_fault": 1}, must_fail=True, codes={ROM_TEST})
    address = rng.randint(0, 0xFFFF)
    spec = f"0x{address:04X}:{rng.randint(0, 7)}:{rng.randint(0, 1)}"
    tested = ram_tested(FIRST_CHIP, address)
    if rng.random() < 0.5 or tested:
        address = rng.choice([a for a in range(0x9000, 0xC800, 0x200) if ram_tested(FIRST_CHIP, a)]) + rng.randint(0, 511)
        spec = f"0x{address:04X}:{rng.randint(0, 7)}:{rng.randint(0, 1)}"
        return Fault(kind, {"ram_stuck_bit": spec}, must_fail=True, codes={RAM_TEST})
    return Fault(kind, {"ram_stuck_bit": spec})


def plan_first_station(seed, classes):
    """The station the first campaign drew for a seed, with the 0x91 class's own setting file."""
    chip_class = next(c for c in classes if c.chip == FIRST_CHIP and "single" in c.disks)
    rng = random.Random(seed)
    gaps = set(rng.sample(range(1, SOCKETS + 1), rng.choice([0, 0, 1, 2, 3])))
    geometry = Geometry(dict(chip_class.disks["single"], ces="1", bus="single", blocks=str(FIRST_BLOCKS)))
    disks = {s: (geometry, "", draw_first_fault(rng)) for s in range(1, SOCKETS + 1) if s not in gaps}
    emulator_seed = rng.randint(0, 2**32 - 1)
    rest = random.Random(seed)
    return Plan(seed, chip_class, disks, emulator_seed, SerialPlan(0, 1, rest.randrange(10000), 92), "STATION",
                f"F{seed % 10**6:06d}.BIN", rest.randint(1, 600 * 1024))


# ---------------------------------------------------------------- a seed's station

class SerialPlan:
    """The serial numbers the setting file and the configuration ask for."""
    MODULUS = {1: 10000, 2: 65536, 4: 10000}

    def __init__(self, fmt, inc, start, customer):
        self.fmt, self.inc, self.start, self.customer = fmt, inc, start, customer

    def counted(self):
        return self.fmt in self.MODULUS

    def sequence(self, n):
        m = self.MODULUS[self.fmt]
        return [(self.start + k * self.inc) % m for k in range(n)]

    def describe(self):
        if not self.counted():
            return f"SN_Format {self.fmt} (time)"
        return f"SN_Format {self.fmt} from {self.start} by {self.inc}"


class Plan:
    def __init__(self, seed, chip_class, disks, emulator_seed, serial, label, file_name, file_size):
        self.seed = seed
        self.chip_class = chip_class
        self.disks = disks              # socket -> (Geometry, factory-bad list text, Fault)
        self.emulator_seed = emulator_seed
        self.serial = serial
        self.label = label
        self.file_name = file_name
        self.file_size = file_size


def draw_serial(rng):
    fmt = rng.choice([0, 1, 2, 3, 4, 4])
    inc = rng.choice([1, 1, 2, 7])
    m = SerialPlan.MODULUS.get(fmt, 10000)
    start = rng.choice([rng.randrange(m), m - 1 - rng.randrange(8)])   # now and then across the wrap
    return SerialPlan(fmt, inc, start, rng.randrange(256))


def draw_label(rng):
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    return rng.choice(letters[:26]) + "".join(rng.choice(letters) for _ in range(rng.randint(0, 10)))


def plan_station(seed, classes):
    """The class, the disks (socket -> geometry, factory-bad blocks, fault) and the settings of a seed."""
    rng = random.Random(seed)
    chip_class = classes[rng.randrange(len(classes))]
    gaps = set(rng.sample(range(1, SOCKETS + 1), rng.choice([0, 0, 1, 2, 3])))
    disks = {}
    for socket in range(1, SOCKETS + 1):
        if socket in gaps:
            continue
        geometry = draw_geometry(rng, chip_class)
        factory_bad = block_list(rng, geometry, rng.randint(0, 6) * geometry.ces)
        disks[socket] = (geometry, factory_bad, draw_fault(rng, chip_class.chip, geometry))
    serial = draw_serial(rng)
    label = draw_label(rng)
    file_name = f"F{rng.randrange(10**6):06d}.BIN"
    file_size = rng.randint(1, 600 * 1024)
    return Plan(seed, chip_class, disks, rng.randint(0, 2**32 - 1), serial, label, file_name, file_size)


def socket_port(socket):
    return f"1-1.{socket}" if socket <= HUB1_PORTS else f"1-2.{socket - HUB1_PORTS}"


def station_ini(plan):
    lines = [f"; A fault campaign station of chip code {plan.chip_class.name()}: the disks carry the faults "
             f"drawn from campaign seed {plan.seed}.",
             "[station]", f"seed = {plan.emulator_seed}", "latency = off", "mac = 02:00:5E:10:20:3F", "",
             "[hub1]", "port = 1-1", f"ports = {HUB1_PORTS}", "", "[hub2]", "port = 1-2", f"ports = {HUB2_PORTS}"]
    for number, socket in enumerate(sorted(plan.disks), start=1):
        geometry, factory_bad, fault = plan.disks[socket]
        keys = dict(geometry.keys)
        keys["chip"] = plan.chip_class.name()
        if factory_bad:
            keys["bad_blocks"] = factory_bad
        keys["hub_port"] = socket_port(socket)
        for k, v in fault.keys.items():
            keys[k] = f"{keys['bad_blocks']}, {v}" if k == "bad_blocks" and "bad_blocks" in keys else v
        lines += ["", f"[disk{number}]", f"; socket {socket}: {geometry.describe()}; {fault.describe()}"]
        lines += [f"{k} = {v}" for k, v in keys.items()]
    return "\r\n".join(lines) + "\r\n"


# Faults of an event during the run; the host that reads the disks after it meets the disk itself.
EVENT_KEYS = ("fail_command", "hang_command", "hang_count", "unplug_after", "unplug_command", "unplug_count",
              "replug_after_ms")


def after_run_station_ini(text):
    return "".join(line for line in text.splitlines(keepends=True)
                   if line.split("=", 1)[0].strip().lower() not in EVENT_KEYS)


def set_ini_keys(text, section, values):
    """The INI text with the keys of `section` set (replaced or added after its header)."""
    lines = text.replace("\r\n", "\n").split("\n")
    head = next((i for i, l in enumerate(lines) if l.strip().lower() == f"[{section.lower()}]"), None)
    if head is None:
        lines += [f"[{section}]"]
        head = len(lines) - 1
    end = next((i for i in range(head + 1, len(lines)) if lines[i].strip().startswith("[")), len(lines))
    body = [l for l in lines[head + 1:end] if l.split("=", 1)[0].strip().lower() not in {k.lower() for k in values}]
    lines[head + 1:end] = [f"{k}={v}" for k, v in values.items()] + body
    return "\r\n".join(lines)


def setting_text(plan):
    oem = {"DOS_Volume": plan.label}
    if plan.serial.fmt:
        oem.update(SN_Format=plan.serial.fmt, SN_INC=plan.serial.inc)
    return set_ini_keys(plan.chip_class.setting, "OEM", oem)


def config_text(text, plan):
    return set_ini_keys(text, "OPERATOR", {"CurrentSN": plan.serial.start, "SN_CustomerCode": plan.serial.customer,
                                           "SN_INC": plan.serial.inc})


def show(plan):
    return (station_ini(plan).replace("\r\n", "\n") + "\n; program/INI/STATION.INI\n"
            + setting_text(plan).replace("\r\n", "\n") + f"\n; [OPERATOR] CurrentSN={plan.serial.start} "
            f"SN_CustomerCode={plan.serial.customer}\n; file written after the run: {plan.file_name}, "
            f"{plan.file_size} bytes\n")


# ---------------------------------------------------------------- independent readers

def tool_run(args):
    done = subprocess.run(args, capture_output=True, text=True)
    return done.returncode == 0, (done.stdout + done.stderr).strip()


def disk_images(build, station, wanted, verb="--export"):
    """What a host reads of each disk of `wanted` ({number: image path}): the station tool's export
    through the emulated controllers at one opening of the station, with each disk's weak byte on
    its read path as a host reads it; or with verb "--import", the images written back as a host
    writes them. {number: why} for the disks that failed."""
    if not wanted:
        return {}
    args = [station_tool(build), verb, station]
    for number, path in sorted(wanted.items()):
        args += [str(number), path]
    done = subprocess.run(args, capture_output=True, text=True)
    failed = {}
    for m in re.finditer(r"disk (\d+): (.*)", done.stderr):
        failed[int(m.group(1))] = m.group(2).strip()
    if done.returncode != 0 and not failed:
        failed = dict.fromkeys(wanted, done.stderr.strip() or f"exit {done.returncode}")
    if verb != "--export":
        return failed
    for number, path in wanted.items():
        if number in failed:
            continue
        if not os.path.exists(path):
            failed[number] = "no image written"
            continue
        # The export reads the controller's mapping; a weak byte on its read path is what a host
        # reads instead.
        flip = station_key(station, number, "read_flip")
        if flip:
            lba, offset = (int(x, 0) for x in flip.split(":"))
            with open(path, "r+b") as f:
                f.seek(lba * SECTOR + offset)
                byte = f.read(1)
                if byte:
                    f.seek(lba * SECTOR + offset)
                    f.write(bytes([byte[0] ^ 0xFF]))
    return failed


def station_key(station, number, key):
    """A key of [diskN] in the station file, without its comment; None when absent."""
    with open(os.path.join(station, "station.ini"), encoding="latin-1") as f:
        return read_sections(f.read()).get(f"disk{number}", {}).get(key)


FAT_PARTITION_TYPES = (0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E)


def first_partition(image_path):
    """(offset, length) in bytes of the volume: the first MBR partition, or the whole image."""
    with open(image_path, "rb") as f:
        sector = f.read(SECTOR)
    size = os.path.getsize(image_path)
    if len(sector) == SECTOR and sector[510:512] == b"\x55\xaa":
        start, count = struct.unpack_from("<II", sector, 446 + 8)
        kind = sector[446 + 4]
        # A FAT boot sector also ends 55 AA; a partition table names a FAT partition inside the image.
        if kind in FAT_PARTITION_TYPES and start and count and (start + count) * SECTOR <= size:
            return start * SECTOR, count * SECTOR
    return 0, size


def volume_copy(image_path, scratch):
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
    return volume


def fsck_volume(volume):
    done = subprocess.run(["fsck.fat", "-n", volume], capture_output=True, text=True)
    return done.returncode == 0, (done.stdout + done.stderr).strip().splitlines()[-1:] if done.returncode else []


def boot_label(volume):
    """The label of the volume's boot sector (FAT12/16 at 43, FAT32 at 71); None without one."""
    with open(volume, "rb") as f:
        boot = f.read(SECTOR)
    if len(boot) < SECTOR:
        return None
    fat32 = struct.unpack_from("<H", boot, 22)[0] == 0
    at = 71 if fat32 else 43
    if boot[at - 5] != 0x29:   # no extended boot signature, no label field
        return None
    return boot[at:at + 11].decode("latin-1").rstrip(" ")


def directory_label(volume):
    ok, out = tool_run(["env", "MTOOLS_SKIP_CHECK=1", "mlabel", "-s", "-i", volume, "::"])
    m = re.search(r"Volume label is (.*)", out)
    return m.group(1).strip() if ok and m else None


def printable_text(raw):
    """A text of the card information as the controller shows it: all bytes printable, without the
    blanks that fill it out; None when it is not shown."""
    if not raw or any(b < 0x20 or b > 0x7E for b in raw):
        return None
    return raw.decode("ascii").rstrip(" ")


def card_information(station, number):
    path = os.path.join(station, f"disk{number}", "cis.bin")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        rec = f.read()
    return rec if len(rec) >= 2048 else None


def presented_identity(rec):
    """(vendor text, product text, VID, PID) as the controller shows them after a power-up:
    decoded from its card information store."""
    vendor = product = vid = pid = None
    if rec[512:516] == b"USBC":
        vendor = printable_text(rec[524:532])
        product = printable_text(rec[532:548])
    if rec[292:296] == b"USBC":
        vid, pid = struct.unpack_from("<HH", rec, 296)
    return vendor, product, vid, pid


# The classes whose card information the production leaves as their engine wrote it, in a layout
# of their own: their identity and serial are not read at the offsets below.
OWN_RECORD_CHIPS = (0x77, 0x78)
STRING_DESCRIPTORS = 768
SERIAL_LENGTHS = (28, 50)


def serial_descriptor(rec):
    """(offset, text) of string descriptor 3, the serial number; None when the record has none."""
    if rec[STRING_DESCRIPTORS:STRING_DESCRIPTORS + 4] != b"USBC":
        return None
    at = STRING_DESCRIPTORS + 4 + 4   # the mark and the language descriptor
    for index in range(3):
        length = rec[at]
        if length < 2 or rec[at + 1] != 3 or at + length > len(rec):
            return None
        if index == 2:
            raw = rec[at + 2:at + length]
            return at, raw[0::2].decode("latin-1")
        at += length
    return None


def serial_fields(text, fmt):
    """The hours (as datetimes to the hour or second) and the counter a serial text carries; None
    when the text is not of the format."""
    def when(y, mo, d, h, mi=0, s=0):
        try:
            return datetime.datetime(2000 + y, mo, d, h, mi, s)
        except ValueError:
            return None
    if fmt == 1:
        m = re.fullmatch(r"(\d\d)(\d\d)(\d\d)(\d\d)[0-9A-F](\d{4})", text)
        return m and (when(*map(int, m.groups()[:4])), int(m.group(5)))
    if fmt == 4:
        m = re.fullmatch(r"000000000(\d{4})", text)
        return m and (None, int(m.group(1)))
    if fmt == 2:
        m = re.fullmatch(r"([0-9A-F]{12})([0-9A-F]{2})(\d)([1-9A-C])([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{4})", text)
        if not m or m.group(1) != STATION_MAC:
            return None
        return m, int(m.group(7), 16)
    m = re.fullmatch(r"(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)[0-9A-F]", text)
    return m and (when(*map(int, m.groups())), None)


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


def read_current_sn(program):
    with open(os.path.join(program, "CFG1.INI"), "rb") as f:
        value = read_sections(f.read().decode("latin-1")).get("operator", {}).get("currentsn", "")
    return int(value) if value.isdigit() else None


def seed_name(entry):
    seed, first = entry
    return f"{seed} (first campaign)" if first else str(seed)


def run_seed(build, classes, entry, work, keep, plant=None):
    """Runs one seed, (number, whether it replays the first campaign's station); returns (entry,
    findings, counts) where findings are text lines."""
    return (entry,) + run_seed_judged(build, classes, entry, work, keep, (plant,))[plant]


class Findings:
    """What the judge found of one run: text lines, each with the seed of `entry` when given, and a
    count of each kind."""

    def __init__(self, entry=None):
        self.entry = entry
        self.lines = []
        self.counts = dict.fromkeys(COUNTS, 0)

    def __call__(self, kind, text):
        self.counts[kind] += 1
        if self.entry is None:
            self.lines.append(f"{kind}: {text}")
            return
        label = "fault-free failure" if kind == "fault_free" else kind.replace("_", " ")
        self.lines.append(f"seed {seed_name(self.entry)}: {label}: {text}")

    def copy(self):
        other = Findings(self.entry)
        other.lines, other.counts = list(self.lines), dict(self.counts)
        return other


def run_seed_judged(build, classes, entry, work, keep, plants):
    """Runs one seed's production once and judges it once for each of `plants` (None: as the run
    left it), each judge on its own copy of the station when there are several, since a plant and
    the judge's host writes change the station; returns {plant: (findings, counts)}."""
    seed, first = entry
    plan = plan_first_station(seed, classes) if first else plan_station(seed, classes)
    folder = tempfile.mkdtemp(prefix=f"seed{seed}-", dir=work)
    finding = Findings(entry)

    made = subprocess.run([station_tool(build), "--chip", plan.chip_class.name(), "--disks", str(SOCKETS),
                           "--seed", str(seed), folder], capture_output=True, text=True)
    if made.returncode != 0:
        raise RuntimeError(f"seed {seed}: zql_make_station: {made.stderr.strip()}")
    with open(os.path.join(folder, "station.ini"), "w", newline="") as f:
        f.write(station_ini(plan))
    program = os.path.join(folder, "program")
    with open(os.path.join(program, "INI", "STATION.INI"), "w", newline="", encoding="latin-1") as f:
        f.write(setting_text(plan))
    with open(os.path.join(program, "CFG1.INI"), "rb") as f:
        config = f.read().decode("latin-1")
    with open(os.path.join(program, "CFG1.INI"), "w", newline="", encoding="latin-1") as f:
        f.write(config_text(config, plan))
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", ZQL_STATION=folder)
    peer = [os.path.join(build, "tools", "handler_peer", "zql_handler_peer"), "--link", os.path.join(program, "COM1"),
            "--ini", "STATION.INI", "--sites", "1" * SOCKETS, "--timeout", str(PEER_TIMEOUT_S),
            "--exit-wait", str(EXIT_WAIT_S), "--", "bash", "-c", 'cd "$1" && exec "$2" > "$3" 2>&1', "campaign",
            program, os.path.join(build, "mptool", "ZQL_MP", "ZQL_MP"), os.path.join(folder, "program.out")]
    started, wall_start = time.monotonic(), datetime.datetime.now()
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
    elapsed, wall_end = time.monotonic() - started, datetime.datetime.now()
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
    produced = status in (0, 1) and len(codes) == SOCKETS
    if produced:
        # The host that reads the disks after the run meets each disk as it is, without the
        # events (removals, failing or hanging commands) the run met.
        run_ini = os.path.join(folder, "station-run.ini")
        shutil.copyfile(os.path.join(folder, "station.ini"), run_ini)
        with open(run_ini, newline="") as f:
            after = after_run_station_ini(f.read())
        with open(os.path.join(folder, "station.ini"), "w", newline="") as f:
            f.write(after)
    stations = {plants[0]: folder}
    for plant in plants[1:]:
        stations[plant] = tempfile.mkdtemp(prefix=f"seed{seed}-{plant}-", dir=work)
        # the emulated disks are sparse files of their whole flash
        subprocess.run(["cp", "-a", "--sparse=always", "--reflink=auto", folder + "/.", stations[plant]], check=True)

    def judge(plant):
        station = stations[plant]
        found = finding.copy()
        if produced:
            judge_run(build, plan, entry, station, dict(codes), (wall_start, wall_end), work, found, plant)
        if not any(found.counts.values()) and not keep:
            shutil.rmtree(station, ignore_errors=True)
        else:
            found.lines.append(f"seed {seed_name(entry)}: class {plan.chip_class.name()}, {plan.serial.describe()}, "
                               f"label {plan.label}; station kept in {station} ({elapsed:.0f} s)")
        return found.lines, found.counts

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        return dict(zip(plants, pool.map(judge, plants)))


def judge_run(build, plan, entry, folder, codes, window, work, finding, plant):
    """Judges the disks, serials and summary a production left in the station `folder`, after
    tampering with them as `plant` asks."""
    program = os.path.join(folder, "program")
    summary_codes = dict(codes)
    if plant:
        planted = plant_results(plant, plan, folder, codes)
        finding.lines.append(f"seed {seed_name(entry)}: plant {plant}: {planted}")
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        judge_sockets(build, folder, plan, codes, scratch, finding, plant)
    judge_serials(folder, plan, codes, window, finding)
    summary = parse_summary(program)
    if summary is None:
        finding("wrong_socket", "no summary log with counts")
    else:
        total, passed, failed, per_code = summary
        want_pass = sum(1 for c in summary_codes.values() if c == OK)
        want_codes = {}
        for c in summary_codes.values():
            if c != OK:
                want_codes[c] = want_codes.get(c, 0) + 1
        if (total, passed, failed) != (SOCKETS, want_pass, SOCKETS - want_pass) or per_code != want_codes:
            finding("wrong_socket", f"summary counts total {total} pass {passed} fail {failed} {per_code} differ "
                    f"from the handler's reply: pass {want_pass}, failures {want_codes}")


SURVIVABLE = ("bit_flips", "read_flip", "program_fail", "erase_fail", "unplug_replug", "ram")


def plant_results(plant, plan, folder, codes):
    """Tampers with a run's results as a faulty program would have left them; returns what it did."""
    numbers = {socket: n for n, socket in enumerate(sorted(plan.disks), start=1)}
    passed = [s for s in sorted(plan.disks) if codes[s] == OK]
    if plant == "wrong_pass":
        socket = next((s for s in sorted(plan.disks) if plan.disks[s][2].must_fail and codes[s] != OK), None)
        if socket is None:
            return "no disk that must fail"
        codes[socket] = OK
        return f"socket {socket} ({plan.disks[socket][2].describe()}) reported passed"
    if plant == "survivable_failed":
        socket = next((s for s in passed if plan.disks[s][2].kind in SURVIVABLE), None)
        if socket is None:
            return "no passed disk with a fault it survived"
        code = next(c for c in (6, 28, 19, 3) if c not in plan.disks[socket][2].codes)
        codes[socket] = code
        return f"socket {socket} ({plan.disks[socket][2].describe()}) reported failed with {code}"
    if plant == "serial_stuck":
        if len(passed) < 2:
            return "fewer than two passed disks"
        first = card_information(folder, numbers[passed[0]])
        at, _ = serial_descriptor(first)
        for socket in passed[1:]:
            path = os.path.join(folder, f"disk{numbers[socket]}", "cis.bin")
            with open(path, "r+b") as f:
                f.seek(at)
                f.write(first[at:at + first[at]])
        config = os.path.join(folder, "program", "CFG1.INI")
        with open(config, "rb") as f:
            text = f.read().decode("latin-1")
        with open(config, "w", newline="", encoding="latin-1") as f:
            f.write(set_ini_keys(text, "OPERATOR", {"CurrentSN": plan.serial.start}))
        return f"the serial of socket {passed[0]} copied to sockets {passed[1:]}, CurrentSN left at {plan.serial.start}"
    if plant == "wrong_capacity":
        good = [s for s in passed if not plan.disks[s][2].must_fail]
        return f"socket {good[0]} exported at twice its capacity" if good else "no passed disk"
    raise AssertionError(plant)


def good_bytes(geometry, fault_keys, factory_bad):
    """The bytes of the disk's flash in blocks that are not factory-bad."""
    bad = {b.strip() for b in factory_bad.split(",") if b.strip()}
    bad |= {b.strip() for b in str(fault_keys.get("bad_blocks", "")).split(",") if b.strip()}
    return (geometry.blocks * geometry.ces - len(bad)) * geometry.block_bytes()


def judge_sockets(build, folder, plan, codes, scratch, finding, plant=None):
    numbers = {socket: n for n, socket in enumerate(sorted(plan.disks), start=1)}
    good = []
    for socket in range(1, SOCKETS + 1):
        code = codes[socket]
        if socket not in plan.disks:
            if code == OK:
                finding("wrong_socket", f"socket {socket} holds no disk but is reported passed")
            continue
        geometry, factory_bad, fault = plan.disks[socket]
        if code != OK:
            if fault.kind == "none":
                finding("fault_free", f"socket {socket} (no fault; {geometry.describe()}) failed with {code}")
            elif code not in fault.codes:
                named = f"not {sorted(fault.codes)}" if fault.codes else "a fault it must survive"
                finding("wrong_code", f"socket {socket} ({fault.describe()}) failed with {code}, {named}")
            continue
        if fault.must_fail:
            finding("wrong_pass", f"socket {socket} ({fault.describe()}) passed")
            continue
        good.append(socket)

    def wrong(socket, text):
        finding("wrong_pass", f"socket {socket} ({plan.disks[socket][2].describe()}) passed, but {text}")

    if plan.chip_class.chip not in OWN_RECORD_CHIPS:
        want = (SETTING_VENDOR, SETTING_PRODUCT, SETTING_VID, SETTING_PID)
        for socket in good:
            rec = card_information(folder, numbers[socket])
            identity = presented_identity(rec) if rec else None
            if identity != want:
                wrong(socket, f"shows {identity}, not {want}")

    images = {socket: os.path.join(scratch, f"disk{numbers[socket]}.img") for socket in good}
    failed = disk_images(build, folder, {numbers[s]: images[s] for s in good})
    readable = []
    for socket in good:
        if numbers[socket] in failed:
            wrong(socket, f"no image can be read: {failed[numbers[socket]]}")
        else:
            readable.append(socket)
    if plant == "wrong_capacity" and readable:
        os.truncate(images[readable[0]], 2 * os.path.getsize(images[readable[0]]))
    files = {}
    with_file = set(random.Random(plan.seed).sample(readable, min(FILE_CHECKS, len(readable))))
    for socket in readable:
        offset = judge_volume(plan, socket, images[socket], scratch, lambda t, s=socket: wrong(s, t))
        if offset is not None and socket in with_file:
            data = random.Random(plan.seed * 100 + socket).randbytes(plan.file_size)
            local = os.path.join(scratch, "file.bin")
            with open(local, "wb") as f:
                f.write(data)
            ok, why = tool_run(["env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-i", f"{images[socket]}@@{offset}", local,
                                f"::/{plan.file_name}"])
            os.unlink(local)
            if ok:
                files[socket] = (offset, data)
            else:
                wrong(socket, f"its volume takes no file of {plan.file_size} bytes: {why}")
        if socket not in files:
            os.unlink(images[socket])
    # A file a host writes after the run, back through the controller's read path.
    failed = disk_images(build, folder, {numbers[s]: images[s] for s in files}, "--import")
    back = {}
    for socket in files:
        if numbers[socket] in failed:
            wrong(socket, f"a host cannot write it: {failed[numbers[socket]]}")
        else:
            back[socket] = images[socket] + ".back"
        os.unlink(images[socket])
    failed = disk_images(build, folder, {numbers[s]: back[s] for s in back})
    for socket, image in back.items():
        if numbers[socket] in failed:
            wrong(socket, f"no image can be read after a host wrote a file: {failed[numbers[socket]]}")
            continue
        offset, data = files[socket]
        out = os.path.join(scratch, "back.bin")
        ok, why = tool_run(["env", "MTOOLS_SKIP_CHECK=1", "mcopy", "-n", "-i", f"{image}@@{offset}",
                            f"::/{plan.file_name}", out])
        got = open(out, "rb").read() if ok and os.path.exists(out) else None
        if got != data:
            wrong(socket, f"the file {plan.file_name} written after the run reads back "
                  f"{'not at all: ' + why if got is None else f'as {len(got)} other bytes'}")
        for path in (out, image):
            if os.path.exists(path):
                os.unlink(path)


def judge_volume(plan, socket, image, scratch, wrong):
    """The capacity, the volume and its label of a passed disk's image; the volume's offset in
    the image when it is sound, else None."""
    geometry, factory_bad, fault = plan.disks[socket]
    capacity = os.path.getsize(image)
    flash = good_bytes(geometry, fault.keys, factory_bad)
    if not CAPACITY_FLOOR * flash <= capacity <= flash:
        wrong(f"offers {capacity // SECTOR} sectors, not {int(CAPACITY_FLOOR * flash) // SECTOR} to "
              f"{flash // SECTOR} of its flash's good blocks ({geometry.describe()})")
        return None
    offset, length = first_partition(image)
    if offset + length > capacity or capacity - (offset + length) > capacity // 50:
        wrong(f"its volume ({offset // SECTOR}+{length // SECTOR} sectors) does not fill its {capacity // SECTOR}")
    volume = volume_copy(image, scratch)
    good, why = fsck_volume(volume)
    if not good:
        wrong(f"fsck.fat -n fails: {' '.join(why)}")
        os.unlink(volume)
        return None
    labels = (boot_label(volume), directory_label(volume))
    os.unlink(volume)
    if labels != (plan.label, plan.label):
        wrong(f"its volume is labelled {labels[0]!r} (boot sector) and {labels[1]!r} (root folder), not "
              f"{plan.label!r}")
    return offset


def judge_serials(folder, plan, codes, window, finding):
    """The serials of the passed disks: of the format the settings ask for, each new, counted from
    CurrentSN by SN_INC, with the counter left on disk past every serial handed out."""
    if plan.chip_class.chip in OWN_RECORD_CHIPS:
        return
    numbers = {socket: n for n, socket in enumerate(sorted(plan.disks), start=1)}
    serials = {}
    for socket in sorted(plan.disks):
        if codes[socket] != OK or plan.disks[socket][2].must_fail:
            continue
        rec = card_information(folder, numbers[socket])
        found = serial_descriptor(rec) if rec else None
        if found is None:
            finding("wrong_pass", f"socket {socket} passed without a serial number")
            continue
        serials[socket] = found[1]
    fmt = plan.serial.fmt
    counters = {}
    earliest = window[0].replace(minute=0, second=0, microsecond=0) - datetime.timedelta(minutes=1)
    for socket, text in serials.items():
        fields = serial_fields(text, fmt)
        if not fields:
            finding("wrong_pass", f"socket {socket} passed with serial {text!r}, not of {plan.serial.describe()}")
            continue
        when, counter = fields
        if isinstance(when, datetime.datetime) and not earliest <= when <= window[1] + datetime.timedelta(minutes=1):
            finding("wrong_pass", f"socket {socket} passed with serial {text!r}, dated outside the run "
                    f"({window[0]:%Y-%m-%d %H:%M:%S} to {window[1]:%H:%M:%S})")
        if counter is not None:
            counters[socket] = counter
    again = sorted({t for t in serials.values() if list(serials.values()).count(t) > 1})
    if again:
        finding("wrong_pass", f"passed disks share serials: " + ", ".join(
            f"{t!r} on sockets {[s for s, u in serials.items() if u == t]}" for t in again))
    if not plan.serial.counted():
        return
    final = read_current_sn(os.path.join(folder, "program"))
    sequence = plan.serial.sequence(SOCKETS + 1)
    taken = next((n for n in range(len(counters), SOCKETS + 1) if sequence[n] == final), None)
    if taken is None:
        finding("wrong_pass", f"CurrentSN is {final} after the run, not {plan.serial.describe()} advanced once "
                f"for each of at least {len(counters)} passed disks")
        taken = SOCKETS
    stray = {s: c for s, c in counters.items() if c not in sequence[:taken]}
    if stray:
        finding("wrong_pass", f"passed disks carry counters {stray}, not among the {taken} handed out from "
                f"{plan.serial.describe()}")


# ---------------------------------------------------------------- the campaign

def parse_seeds(text):
    """(seed, False) for every seed of N (1..N), A-B or a comma list."""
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
    return [(s, False) for s in seeds]


def read_regressions(path):
    """(seed, first) for each line: a seed, then `first` when it replays the first campaign's station."""
    seeds = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if words:
                    seeds.append((int(words[0]), words[1:2] == ["first"]))
    return seeds


PROGRAMS = (os.path.join("mptool", "ZQL_MP", "ZQL_MP"), os.path.join("tools", "make_station", "zql_make_station"),
            os.path.join("tools", "handler_peer", "zql_handler_peer"))


def snapshot(build, work, programs=PROGRAMS):
    """A copy of the programs the campaign runs, so that a rebuild during a long campaign never
    starts a half-written program."""
    bin_folder = os.path.join(work, "bin")
    for rel in programs:
        os.makedirs(os.path.dirname(os.path.join(bin_folder, rel)), exist_ok=True)
        shutil.copy2(os.path.join(build, rel), os.path.join(bin_folder, rel))
    return bin_folder


def campaign_classes(build, work, chip=None, bus=None):
    """The classes a campaign draws from: all, or the one chip code and bus asked for."""
    classes = chip_classes(build, work)
    if chip is not None:
        classes = [c for c in classes if c.chip == chip]
    if bus is not None:
        for c in classes:
            c.disks = {b: keys for b, keys in c.disks.items() if b == bus}
        classes = [c for c in classes if c.disks]
    if not classes:
        raise SystemExit("fault_campaign: the station tool makes no station of the class asked for")
    return classes


def run_seeds(seeds, run, jobs, budget=0, always=0, name=str):
    """Runs run(seed) for the seeds, `jobs` at once, and starts no more after `budget` seconds
    (0: no limit) once the first `always` have started; prints each seed's outcome (its name by
    name(seed)) and its findings as it ends. run returns (findings, counts); returns the totals and
    the count of runs."""
    totals = dict.fromkeys(COUNTS, 0)
    runs = 0
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        pending = {}
        queue = list(seeds)
        while queue or pending:
            while queue and len(pending) < max(1, jobs):
                if budget and time.monotonic() - started > budget and runs + len(pending) >= always:
                    queue = []
                    break
                seed = queue.pop(0)
                pending[pool.submit(run, seed)] = seed
            if not pending:
                break
            done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for fut in done:
                seed = pending.pop(fut)
                findings, counts = fut.result()
                runs += 1
                for k in totals:
                    totals[k] += counts[k]
                print(f"seed {name(seed)}: {'ok' if not any(counts.values()) else 'FINDINGS'}", flush=True)
                for line in findings:
                    print("  " + line, flush=True)
    return totals, runs


def finish(args, work, totals, runs):
    """Removes the campaign's own work folder when nothing was found, prints the last line and
    returns the exit status."""
    if not args.work and not any(totals.values()) and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    print(f"runs {runs}, crashes {totals['crash']}, hangs {totals['hang']}, wrong passes {totals['wrong_pass']}, "
          f"results on a wrong socket {totals['wrong_socket']}, wrong codes {totals['wrong_code']}, "
          f"fault-free failures {totals['fault_free']}")
    return 0 if not any(totals.values()) else 1


# What the campaigns of the programs that run unattended copy out of the build.
TEST_TOOL_PROGRAMS = (os.path.join("mptest", "ZQL_Test", "ZQL_Test"),
                      os.path.join("tools", "make_station", "zql_make_station"))
SORTER_PROGRAMS = (os.path.join("sorter", "ChipGrade_MP_9930", "ChipGrade_MP_9930"),
                   os.path.join("tools", "make_station", "zql_make_station"))


def program_main(args, build, work, program, module, programs, plants, regressions=()):
    """The campaign of a program that runs unattended (test_tool_campaign.py,
    sorter_campaign.py): its regression seeds first; the same last line."""
    seeds = [s for s, _ in parse_seeds(args.seeds)]
    seeds = list(regressions) + [s for s in seeds if s not in regressions]
    build = snapshot(build, work, programs)
    if args.plant and args.plant not in plants:
        raise SystemExit(f"fault_campaign: {program}'s campaign plants only {', '.join(plants)}")
    totals, runs = run_seeds(seeds, lambda seed: module.run_seed(build, seed, work, args.keep, args.plant), args.jobs,
                             args.budget, len(regressions))
    return finish(args, work, totals, runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--regressions")
    ap.add_argument("--keep", action="store_true", help="keep every station, not only those with findings")
    ap.add_argument("--work", help="folder for the stations (default: a temporary folder)")
    ap.add_argument("--budget", type=float, default=0, help="stop starting seeds after this many seconds")
    ap.add_argument("--show", type=int, metavar="SEED", help="print the station and settings of a seed and exit")
    ap.add_argument("--first", action="store_true", help="with --show: the station the first campaign drew")
    ap.add_argument("--chip", type=lambda t: int(t, 16), help="draw only this class (0xNN)")
    ap.add_argument("--bus", choices=("single", "interleaved"), help="draw only disks on this bus")
    ap.add_argument("--sorter-regressions", help="the sorting tool's regression seeds (its campaign replays them first)")
    ap.add_argument("--plant", choices=sorted(set(PLANTS + TEST_TOOL_PLANTS + SORTER_PLANTS)), help="tamper with every run's results after it (tests of the judge)")
    ap.add_argument("--program", choices=("ZQL_MP", "ZQL_Test", "ChipGrade_MP_9930"), default="ZQL_MP",
                    help="the program whose productions the campaign runs")
    ap.add_argument("seeds", nargs="?", default="")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    work = args.work or tempfile.mkdtemp(prefix="fault-campaign-")
    os.makedirs(work, exist_ok=True)
    if args.program == "ZQL_Test":
        import test_tool_campaign
        return program_main(args, build, work, args.program, test_tool_campaign, TEST_TOOL_PROGRAMS,
                            TEST_TOOL_PLANTS)
    if args.program == "ChipGrade_MP_9930":
        import sorter_campaign
        regressions = [s for s, _ in read_regressions(args.sorter_regressions)] if args.sorter_regressions else []
        return program_main(args, build, work, args.program, sorter_campaign, SORTER_PROGRAMS,
                            sorter_campaign.PLANTS, regressions)
    if args.show is not None:
        classes = campaign_classes(build, work, args.chip, args.bus)
        planner = plan_first_station if args.first else plan_station
        sys.stdout.write(show(planner(args.show, classes)))
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
        return 0
    regressions = read_regressions(args.regressions)
    seeds = regressions + [s for s in parse_seeds(args.seeds) if s not in regressions]
    build = snapshot(build, work)
    classes = campaign_classes(build, work, args.chip, args.bus)
    totals, runs = run_seeds(seeds, lambda entry: run_seed(build, classes, entry, work, args.keep, args.plant)[1:],
                             args.jobs, args.budget, len(regressions), seed_name)
    return finish(args, work, totals, runs)


if __name__ == "__main__":
    sys.exit(main())
