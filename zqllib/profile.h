// The values that tell the builds of the older device library apart. One library serves the
// three programs: each chooses its profile before its first open, and everything the library
// sizes, times, scans or accepts by build comes from here.
#pragma once
#include <cstdint>

#include "ZqlHlpDr/helper_core.h"

namespace zql::zqllib {

enum class LibraryBuild : uint8_t { PasswordTool, PwTest, DiskMend };

// Which disks of the family the scan takes.
enum class ScanSignatures : uint8_t {
  TaggedGenerations,  // "VK", "VM", "VN" with "DS"; the later generations carry tags
  UntaggedVkOnly,     // "VK" with "DS" only, no tags; the family's card-reader units counted
};

// Which vendor-setting writer the build carries.
enum class WritingSide : uint8_t { Full, None, OwnVersions };

struct LibraryProfile {
  LibraryBuild build = LibraryBuild::PasswordTool;
  uint8_t slots = 16;                          // devices the table records
  uint8_t idAssigned = 0x80;                   // set in every id the scan gives
  uint8_t idSecondLun = 0x40;                  // set in a disk's second unit's id
  uint8_t aspiScanLuns = 16;                   // LUNs 0 .. n-1 of targets 0..7
  uint8_t helperScanTargets = 21;              // helper targets 0 .. n-1
  ScanSignatures signatures = ScanSignatures::TaggedGenerations;
  hlpdr::HelperVersion helper = hlpdr::HelperVersion::V103;  // the driver carried, and the oldest kept running
  uint16_t commandTimeoutSeconds = 5;          // every command builder
  uint16_t scanTimeoutSeconds = 2;             // the scan's own INQUIRY and tag commands
  uint16_t tagClearTimeoutSeconds = 5;         // the tags cleared after the scan
  uint32_t passThroughBufferSize = 131124;     // the helper relay's buffer: header area and data
  bool unloadAspiAtClose = false;              // the last close lets the ASPI module go
  bool flashCodesWithoutF1Da = false;          // the 13-code table of 8-byte rows
  uint32_t vendorSettingBytes = 1208;
  WritingSide writing = WritingSide::Full;
  uint32_t queryRemoveFlags = 0x0F;            // the volume-removal query's broadcast flags
  // 0: the open reads the disk's firmware version and its generation picks every query. Else the
  // build knows one generation, this one, whatever the disk says: status flags by FF 01 01, write
  // protection the flags' bit 0x08, the password feature bit 0x10 of the FF 03 record's byte 1.
  uint8_t oneGeneration = 0;
  bool senseBeforeDeviceInfo = true;           // a REQUEST SENSE clears the way for FF 02
  // FindDriveLetter: how sector 0 shows a partition table (platform::VolumeRules), whether an
  // NTFS serial counts, and whether a floppy-sized disk is looked for on B: and A:.
  bool tableByBootText = false;
  bool ntfsSerial = true;
  bool floppyFallback = true;
};

// The password tool's build.
constexpr LibraryProfile kPasswordToolProfile{};

// The flat-interface test program's build: a narrower table, the 1.02 helper, no writing side.
constexpr LibraryProfile kPwTestProfile{
    .build = LibraryBuild::PwTest,
    .slots = 8,
    .idAssigned = 0x08,
    .idSecondLun = 0x10,
    .aspiScanLuns = 8,
    .helperScanTargets = 10,
    .helper = hlpdr::HelperVersion::V102,
    .writing = WritingSide::None,
};

// The repair tool's build: one firmware generation, shorter time-outs, its own vendor setting.
constexpr LibraryProfile kDiskMendProfile{
    .build = LibraryBuild::DiskMend,
    .slots = 8,
    .idAssigned = 0x08,
    .idSecondLun = 0x10,
    .aspiScanLuns = 8,
    .helperScanTargets = 10,
    .signatures = ScanSignatures::UntaggedVkOnly,
    .helper = hlpdr::HelperVersion::V101,
    .commandTimeoutSeconds = 2,
    .passThroughBufferSize = 65588,
    .unloadAspiAtClose = true,
    .flashCodesWithoutF1Da = true,
    .vendorSettingBytes = 2440,
    .writing = WritingSide::OwnVersions,
    .queryRemoveFlags = 0x0B,
    .oneGeneration = 5,
    .senseBeforeDeviceInfo = false,
    .tableByBootText = true,
    .ntfsSerial = false,
    .floppyFallback = false,
};

const LibraryProfile& ProfileOf(LibraryBuild build);

// The profile the library runs with: the password tool's unless a program chose another before
// its first open.
const LibraryProfile& Profile();
// False while the library is open: the build is chosen before the first open.
bool SetProfile(const LibraryProfile& profile);

}  // namespace zql::zqllib
