// The plain one-volume product gets its empty FAT file system written straight onto the disk
// with a handful of sector writes, and the final check reads it back. The engines need the same
// layout arithmetic in advance, to place the controller's data so that the clusters of that file
// system start on a flash-friendly boundary. The format and the check reach the disk only
// through the sector access their caller hands them (the drive library gives them a disk's
// READ(10) and WRITE(10)), and keep no state between calls.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fat/fat_image.h"

namespace zql::fat {

// Settings and drive facts the layout depends on.
struct DosLayoutOptions {
  bool fat32 = false;       // the product's FAT32 setting: FAT32 from kFat32OptionFromSectors on
  bool chsMode = false;     // the alternate geometry: 63 sectors per track, 32 heads
  bool wideTracks = false;  // 63 sectors per track for FAT12/16 as well (newer controllers)
  std::string_view label = {};  // the volume label (at most 11 characters are kept); empty: none
};

struct DosLayout {
  FatType type = kFat12;
  uint8_t partitionType = 0;
  uint32_t sectorsPerTrack = 0;
  uint32_t heads = 0;
  uint32_t cylinders = 0;
  uint32_t partitionStart = 0;  // LBA of the boot sector, from the start of the layout
  uint32_t partitionSectors = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t reservedSectors = 0;
};

constexpr uint32_t kDosFat12MaxSectors = 0x7FFF;
constexpr uint32_t kDosFat32FromSectors = 0x400000;
constexpr uint32_t kFat32OptionFromSectors = 133120;

// The layout of a disk of `sectors` sectors; false when the disk is too small to hold it. The
// width follows the size and the FAT32 setting, except that a FAT16 volume whose cluster count
// hosts would read as FAT12 is laid out as FAT12 (and the other way round).
bool ComputeDosLayout(uint32_t sectors, const DosLayoutOptions& options, DosLayout& layout);

// The head count of a partition table's geometry for a disk of `sectors` sectors, tracks of
// `sectorsPerTrack`: among 2..16 heads, those whose cylinders (tracks / heads) stay within
// `maxCylinders`, the one that leaves the fewest tracks over, the smallest on a tie; 2 when none
// qualifies.
uint32_t HeadsBySmallestRemainder(uint32_t sectors, uint32_t sectorsPerTrack, uint32_t maxCylinders);

enum DosFormatMode : int { kDosFormatWrite = 0, kDosFormatCheck = 1 };

// The disk as the format and the check see it: `count` 512-byte sectors from `lba`, never more
// than kMaxSectorsPerAccess in one call. Each returns false when the disk refuses.
struct SectorAccess {
  static constexpr uint32_t kMaxSectorsPerAccess = 128;  // one 64 KB transfer
  std::function<bool(uint32_t lba, uint32_t count, uint8_t* out)> read;
  std::function<bool(uint32_t lba, uint32_t count, const uint8_t* data)> write;
};

// Writes (kDosFormatWrite) or compares (kDosFormatCheck) the master boot record, boot sector(s),
// both FATs and the root directory of an empty volume of a disk of `sectors` sectors, laid out
// from `firstLba` on. 1 = written, or everything compared equal; 0 = failed. Writing fails only
// when the master boot record cannot be written. A label goes into the boot sector and as the
// first entry of the root directory. The partition's end address is written with its
// cylinder held at 1023; the check also takes the form of other lines, with cylinder bits 10-11
// in the head byte.
int FormatDosVolume(const SectorAccess& disk, uint32_t sectors, uint32_t firstLba, const DosLayoutOptions& options,
                    int mode);

// What the final check expects of the volume.
struct DosCheckExpectation {
  std::string_view label = {};  // the configured volume label, compared over its own length (at most 11)
  bool preCopyFolder = false;   // files were copied on: the FATs are not compared
};

using VolumeLabelText = std::array<char, 12>;

// Why a volume failed the check, for the tools that report it.
enum class DosCheckFailure {
  None,
  Unreadable,      // a sector of the check could not be read, or lies beyond 32-bit addresses
  UnknownType,     // the boot sector names none of FAT12, FAT16, FAT32
  Fat32NotEmpty,   // a FAT32 FAT's first sector is not an empty FAT's
  FatNotEmpty,     // the same of FAT12 or FAT16
  LabelDiffers,    // the label is not the configured one
  LabelMissing,    // a label is configured, the volume has none
  EntryInUse,      // another root-folder entry is in use
};

// 1 when the disk carries the expected empty FAT12, FAT16 or FAT32 volume: the first sector of
// each FAT as the format left it and nothing but the label in the root directory. A configured
// label must be there. The label found
// (11 characters and a terminating zero, empty when there is none) goes to `label` when given,
// and why the check failed to `why`.
int CheckDosVolume(const SectorAccess& disk, const DosCheckExpectation& expected, VolumeLabelText* label,
                   DosCheckFailure* why = nullptr);

// What the layout arithmetic needs to know of the drive and its settings.
struct FatLayoutContext {
  uint8_t chipCode = 0;
  bool chsMode = false;
  bool mlc = false;  // multi-level-cell flash: twice the boundary
};

// The sector number of the root directory of the volume the direct format would lay out on a disk
// of `sectors` sectors; its sectors per cluster go to `sectorsPerCluster`. 0 when the disk is
// too small.
uint32_t ComputeFatLayout(uint32_t sectors, bool fat32Option, const FatLayoutContext& context,
                          uint32_t* sectorsPerCluster);

enum ClusterAlignmentMode : int { kAlignmentOffset = 0, kAlignmentModulo = 1 };

// The number of sectors by which the start of the data area falls short of the flash boundary
// (in kAlignmentModulo, that number modulo the cluster size). `clip` (units of 200 sectors, 0 =
// none) caps the sector count. The line describing the result is appended to `log` when given.
uint16_t ComputeClusterAlignment(uint32_t sectors, uint32_t clip, bool fat32Option, int mode,
                                 const FatLayoutContext& context, std::string* log);

}  // namespace zql::fat
