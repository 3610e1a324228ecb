#!/usr/bin/env python3
"""Makes the record and packed-setting fixtures of the selection tests.

Written apart from the C++ code, from the file layouts alone, so that the readers are tested
against bytes they did not make. The keys come from build-values.ini beside this script.
Run it from anywhere; it rewrites the fixtures in its own folder.
"""
import configparser
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

cfg = configparser.ConfigParser()
cfg.optionxform = str
cfg.read(os.path.join(HERE, "build-values.ini"))
sel = cfg["SettingSelection"]
RECORD_KEY = bytes(int(b, 16) for b in sel["RecordKey"].split())
PACKAGE_KEY = sel["PackageKey"].encode()
DB_FIRST = int(sel["DatabaseKeyFirst"], 0)
DB_RANGE = int(sel["DatabaseKeyRange"], 0)
DB_OFFSET = int(sel["DatabaseKeyOffset"], 0)
assert len(RECORD_KEY) == 5 and len(PACKAGE_KEY) == 62

UNSET_WORD = 0xFFFF
UNSET_FLAG = 0xFF


def text(buf, at, width, value):
    raw = value.encode()
    assert len(raw) < width
    buf[at:at + len(raw)] = raw


def record(version, r):
    size = 368 if version == 2 else 360
    b = bytearray(size)
    text(b, 0, 51, r["PN"])
    text(b, 51, 11, r["vendor"])
    text(b, 62, 20, r["product"])
    struct.pack_into("<HH", b, 82, r["VID"], r["PID"])
    if version == 2:
        struct.pack_into("<III", b, 88, r["upper"], r["lower"], r["clip"])
        s = 0
    else:
        struct.pack_into("<HHH", b, 86, r["upper"], r["lower"], r["clip"])
        s = 8
    struct.pack_into("<I", b, 100 - s, r["checkOnly"])
    text(b, 111 - s, 7, r["location"])
    text(b, 118 - s, 14, r["nickname"])
    struct.pack_into("<IB", b, 132 - s, r["fat32"], r["fw"])
    struct.pack_into("<IIIIB", b, 140 - s, r["stringDesc"], r["highPower"], r["test"], r["testAll"], r["feature"])
    text(b, 160 - s, 14, r["flashOp"])
    struct.pack_into("<HH", b, 174 - s, r["powerOn"], r["suspended"])
    struct.pack_into("<IIII", b, 180 - s, r["suspendCheck"], r["powerCheckDisable"], r["duts"], r["t1t2"])
    struct.pack_into("<30I", b, 196 - s, *[v & 0xFFFFFFFF for v in r["ids"]])
    text(b, 316 - s, 52, r["note"])
    check = 0
    for x in b[:-1]:
        check ^= x
    b[-1] = check
    return bytes(x ^ RECORD_KEY[i % 5] for i, x in enumerate(b))


ids = [UNSET_WORD] * 30
ids[0] = 4
ids[1] = 66
ids[2] = 38
ids[15] = 0x80
ids[16] = 0x1234
ids[19] = -5
ids[29] = 0

V2 = dict(PN="PN-V2-0001", vendor="VENDOR", product="USB DISK 2.0", VID=0x1234, PID=0x5678,
          upper=20160, lower=20000, clip=UNSET_WORD, checkOnly=0, location="TW1", nickname="sabyl",
          fat32=1, fw=0x91, stringDesc=1, highPower=UNSET_FLAG, test=1, testAll=0, feature=2,
          flashOp="ALL123", powerOn=300, suspended=500, suspendCheck=1, powerCheckDisable=0,
          duts=16, t1t2=1, ids=ids, note="Second line of the 2 GB disks")

V1 = dict(PN="PN-V1-256", vendor="OLDVEND", product="OLD DISK", VID=0x0ABC, PID=0x0DEF,
          upper=2520, lower=2452, clip=UNSET_WORD, checkOnly=UNSET_FLAG, location="X", nickname="orik",
          fat32=0, fw=UNSET_FLAG, stringDesc=UNSET_FLAG, highPower=1, test=UNSET_FLAG, testAll=UNSET_FLAG,
          feature=UNSET_FLAG, flashOp="", powerOn=UNSET_WORD, suspended=UNSET_WORD,
          suspendCheck=UNSET_FLAG, powerCheckDisable=1, duts=UNSET_FLAG, t1t2=UNSET_FLAG,
          ids=[UNSET_WORD] * 30, note="256 MB")

# The active setting file the version-2 record becomes.
V2_INI = "\r\n".join([
    "[OEM]", "VID=0x1234", "PID=0x5678", "BOUNDARY_CHECK=20160", "BOUNDARY_CHECK_LOW=20000", "FAT32=1",
    "FW_VERSION=0x91", "CHECK_SETTING_ONLY=0", "VENDOR_NAME=VENDOR", "PRODUCT_NAME=USB DISK 2.0",
    "STRING_DESC_ENABLE=1", "Location=TW1", "Nickname=sabyl", "TEST=1", "TEST_ALLBLOCK=0",
    "", "[FEATURE_SETTING]", "FEATURE=2", "FLASH_OP=ALL123", 'ID0="04"', "ID1=66", "ID2=38", "ID15=128",
    "ID16=4660", "ID19=-5", "ID29=0",
    "", "[TESTER]", "POWER_ON_TIME=300", "SUSPENDED_TIME=500", "POWER_CHECK_DISABLE=0", "CHECK_SUSPENDED=1",
    "", "[OPERATOR]", "DUTs=16", "T1/T2 Function=1", ""])


def krx(ini, name, date, mask, filler):
    header = ("VK USB Setting Format Ver 1.0 created by VK USB MP Ver 2.103\r\nOriginal INI=%s\r\n"
              "Original INI file date=%s\r\n\r\n\r\n\r\n\r\n\r\n" % (name, date)).encode()
    n = max(len(ini), 8000)
    b = bytearray(filler(i) for i in range(259 + n))
    b[:len(header)] = header
    b[len(header)] = 0
    b[259:259 + len(ini)] = ini
    for at in range(len(header) + 2, 259 + n):
        b[at] ^= PACKAGE_KEY[at % 62] ^ mask
    struct.pack_into("<HB", b, 256, len(ini), mask)
    b += struct.pack("<I", sum(b) & 0xFFFFFFFF)
    return bytes(b)


def database_key(checksum, value):
    return "".join(chr(DB_FIRST + (c + PACKAGE_KEY[i % 62] + i + (checksum & 0xFF) + DB_OFFSET) % DB_RANGE)
                   for i, c in enumerate(value.encode()))


PACKED_INI = "\r\n".join([
    "[OEM]", "PN=PN-KRX-7", 'Note="Line 3; spare"', "VID=0x1234", "PID=4660", "BOUNDARY_CHECK=20160",
    "FW_VERSION=0x91", "VENDOR_NAME=VENDOR", "HIGH_POWER_ENABLE=0", "Version=v7",
    "[FEATURE_SETTING]", 'ID0="02"', "ID1=0x42", "ID3=65535",
    "[KVTX]", "iProduct=PRODUCT", ""]).encode()
PACKED_NAME = "C:\\MP\\SETTINGS\\PRODUCT7.INI"
PACKED_DATE = "2025-03-04 05:06:07"


def main():
    with open(os.path.join(HERE, "record_v2.zql"), "wb") as f:
        f.write(record(2, V2))
    with open(os.path.join(HERE, "record_v1.zql"), "wb") as f:
        f.write(record(1, V1))
    with open(os.path.join(HERE, "record_v2.ini"), "wb") as f:
        f.write(V2_INI.encode())
    packed = krx(PACKED_INI, PACKED_NAME, PACKED_DATE, 0xA5, lambda i: (i * 37 + 11) & 0xFF)
    with open(os.path.join(HERE, "product7.krx"), "wb") as f:
        f.write(packed)
    with open(os.path.join(HERE, "product7.ini"), "wb") as f:
        f.write(PACKED_INI)
    checksum = struct.unpack_from("<I", packed, len(packed) - 4)[0]
    entry = "KRX%08X=%s\r\n" % (checksum, database_key(checksum, PACKED_NAME + "\n" + PACKED_DATE))
    with open(os.path.join(HERE, "product7_registration.ini"), "wb") as f:
        f.write(("[KRX Database]\r\n" + entry).encode())


if __name__ == "__main__":
    main()
