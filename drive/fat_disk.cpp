/*
 * Connects the FAT library to a disk: its sector reads and writes become LBA commands on the link,
 * which each callback captures by value. Formatting settles the volume's size before handing over;
 * checking passes straight through.
 */
#include "drive/fat_disk.h"

#include "drive/lba_commands.h"

namespace zql::drive {

fat::SectorAccess SectorsOf(DiskLink disk) {
  fat::SectorAccess access;
  access.read = [disk](uint32_t lba, uint32_t count, uint8_t* out) {
    // The limit is tested before the count is narrowed to 16 bits, where 65536 would turn into 0.
    return count <= fat::SectorAccess::kMaxSectorsPerAccess &&
           ReadLba(disk, lba, static_cast<uint16_t>(count), out) != 0;
  };
  access.write = [disk](uint32_t lba, uint32_t count, const uint8_t* data) {
    return count <= fat::SectorAccess::kMaxSectorsPerAccess &&
           WriteLba(disk, lba, static_cast<uint16_t>(count), data) != 0;
  };
  return access;
}

int FormatDosDisk(DiskLink disk, uint32_t sectors, uint32_t firstLba, const fat::DosLayoutOptions& options, int mode) {
  // An unknown mode fails before any command reaches the disk.
  if (mode != fat::kDosFormatWrite && mode != fat::kDosFormatCheck) return 0;
  TestUnitReady(disk);
  if (sectors == 0) {
    sectors = ReadCapacitySectors(disk);
    if (sectors == 0 || sectors == 0xFFFFFFFF) return 0;
  }
  return fat::FormatDosVolume(SectorsOf(disk), sectors, firstLba, options, mode);
}

int CheckDosFormat(DiskLink disk, const fat::DosCheckExpectation& expected, fat::VolumeLabelText* label,
                   fat::DosCheckFailure* why) {
  return fat::CheckDosVolume(SectorsOf(disk), expected, label, why);
}

}  // namespace zql::drive
