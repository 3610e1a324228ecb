// The repair tool's volume formatter: a fresh FAT12 or FAT16 volume written sector by sector onto
// the disk it repaired, behind a master boot record with one partition, or the 1.44 MB floppy
// layout. It sees the disk only through the sector access its caller hands it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "fat/fat_format.h"

namespace zql::diskmend {

constexpr uint32_t kFloppySectors = 2880;
constexpr uint32_t kMendSectorsPerTrack = 32;  // the build's tracks
constexpr uint32_t kSectorsPerMegabyte = 2048;

// The layout of a FAT volume of `sectors` sectors (partition table geometry and volume fields).
struct FatPlan {
  uint8_t partitionType = 0;
  uint32_t heads = 0;           // of the partition table's geometry
  uint32_t lastCylinder = 0;
  uint32_t partitionSectors = 0;  // N: from track 1 to the end of the last whole cylinder
  bool fat12 = false;
  uint16_t rootEntries = 0;
  uint8_t sectorsPerCluster = 0;
  uint16_t sectorsPerFat = 0;
  bool total16 = false;         // the 16-bit total field carries N
  uint32_t clusters = 0;        // data clusters as hosts count them
};

// None when no volume hosts accept fits (too small, or too many clusters even at 64 KB).
std::optional<FatPlan> PlanFatVolume(uint32_t sectors, uint32_t sectorsPerTrack);

// The disk: TEST UNIT READY and its sense before the writes, then the sector writes.
struct VolumeTarget {
  std::function<void()> settle;
  fat::SectorAccess access;
};

// 2880 sectors: the floppy layout at `start` (no table). Otherwise the table at `start` when asked
// and the volume one track after it. The serial written, or none when the size gives no volume or
// a write fails.
std::optional<uint32_t> FormatVolume(const VolumeTarget& disk, uint32_t sectors, uint32_t start, bool withMbr,
                                     bool bootable, uint32_t sectorsPerTrack);

// The two sectors the formatter writes first, for callers and tests that look at them.
void BuildMendMbr(const FatPlan& plan, uint32_t sectorsPerTrack, uint8_t* sector);
void BuildMendBootSector(const FatPlan& plan, uint32_t sectorsPerTrack, bool bootable, uint32_t serial, uint8_t* sector);
void BuildFloppyBootSector(bool bootable, uint32_t serial, uint8_t* sector);

}  // namespace zql::diskmend
