// The volume a disk carries, as its first sectors tell it: sector 0 is either the volume's boot
// sector or a partition table naming it, and the boot sector names the file system and its
// serial number. The storage backends answer a letter's volume information from it, and the
// older device library finds a disk's letter by that serial.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace zql::platform {

constexpr uint32_t kBootSectorBytes = 512;

struct VolumeInformation {
  uint32_t serial = 0;
  std::string fileSystem;  // "FAT", "FAT32" or "NTFS"
};

// Reads one 512-byte sector of the disk; false when it cannot.
using SectorReader = std::function<bool(uint32_t lba, std::span<uint8_t, kBootSectorBytes> out)>;

// Sector 0 must end 55 AA. A table whose boot code area (bytes 416-431) is blank and whose first
// entry begins 80 01 names the volume by its start sector (32 bits), which must end 55 AA too.
// The serial then comes from the FAT (byte 39), FAT32 (byte 67) or NTFS (byte 72, the low 32
// bits) boot sector. None when a read fails or nothing there holds.
//
// The repair tool's build reads by other rules: sector 0 is a table when its boot code holds the
// text "partition table" (bytes 1-215 not all zero), its first entry's start (32 bits) naming the
// volume, and only FAT and FAT32 give a serial.
struct VolumeRules {
  bool tableByBootText = false;
  bool ntfs = true;
};
std::optional<VolumeInformation> ReadVolumeInformation(const SectorReader& read, const VolumeRules& rules = {});

// The serial of a volume's boot sector alone, by its file-system text; none for another sector.
std::optional<VolumeInformation> VolumeOfBootSector(std::span<const uint8_t> sector, bool ntfs = true);

}  // namespace zql::platform
