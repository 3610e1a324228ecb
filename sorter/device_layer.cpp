/*
 * Fits the shared USB disk table to the sorting tool and works out volume sizes in megabytes. The
 * table functions pass on to drive::UsbDisks, which holds the state. The FAT size comes in two
 * steps: GetFatVolumeMegabytes fetches the boot sector through the partition table, and
 * FatVolumeMegabytes does the arithmetic on it.
 */
#include "sorter/device_layer.h"

#include <array>
#include <cctype>

#include "drive/lba_commands.h"
#include "fat/fat_image.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace zql::sorter {

namespace {

constexpr size_t kSectorBytes = 512;
constexpr uint64_t kBytesPerMegabyte = uint64_t{1} << 20;
constexpr uint64_t kSectorsPerMegabyte = 2048;
// What the volume's size is taken to lose besides its FATs: boot and reserved sectors, root folder.
constexpr uint64_t kVolumeOverheadSectors = 96;
constexpr size_t kFirstPartitionStart = fat::mbr::kPartition0 + fat::mbr::kStartLba;

}  // namespace

drive::UsbDiskTableSettings SortingTableSettings(uint32_t foreign, const std::string& vendorName) {
  drive::UsbDiskTableSettings settings;
  settings.vendorName = vendorName;
  settings.placement = drive::SlotPlacement::LetterOrder;
  settings.foreignDrives = foreign;
  return settings;
}

uint32_t RescanDrives(drive::UsbDisks& disks, uint32_t* removed, uint32_t* added, uint32_t busyPorts,
                      bool leaveLate, bool firstEnumeration) {
  if (!disks.Table().driveLetterMode) return 0;
  disks.OnDriveLettersChanged(removed, added, busyPorts, leaveLate, firstEnumeration);
  return disks.Table().diskCount;
}

void CloseIdleHandles(drive::UsbDisks& disks, uint32_t busyPorts) { disks.CloseSetAsideHandles(busyPorts); }

uint32_t GetForeignDriveMask(drive::UsbDisks& disks) { return disks.ForeignDriveMask(kFirstOwnChipCode); }

uint32_t GetDriveFreeMegabytes(char letter) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const auto bytes = platform::Storage().FreeBytes(upper);
  // Rounds down, so a volume with under one megabyte free also gives 0.
  return bytes ? static_cast<uint32_t>(*bytes / kBytesPerMegabyte) : 0;
}

double FatVolumeMegabytes(const uint8_t* bootSector) {
  // FAT32 keeps the FAT size in its 32-bit field, a small volume its total in the 16-bit one.
  uint64_t fatSize = GetLe16(bootSector + fat::bs::kFatSize16);
  if (fatSize == 0) fatSize = GetLe32(bootSector + fat::bs::kFatSize32);
  uint64_t total = GetLe16(bootSector + fat::bs::kTotalSectors16);
  if (total == 0) total = GetLe32(bootSector + fat::bs::kTotalSectors32);
  // With 2048000 total sectors and two FATs of 1000, used is 2096 and the result is just under
  // 999.
  const uint64_t used = fatSize * bootSector[fat::bs::kFatCount] + kVolumeOverheadSectors;
  // Both values are unsigned, so without this test the subtraction would wrap to a huge size.
  if (total <= used) return 0;
  return static_cast<double>(total - used) / static_cast<double>(kSectorsPerMegabyte);
}

double GetFatVolumeMegabytes(drive::DiskLink disk) {
  std::array<uint8_t, kSectorBytes> sector{};
  if (!drive::ReadLba(disk, 0, 1, sector.data())) return 0;
  // Taken out before the next read, which reuses the same buffer.
  const uint32_t bootLba = GetLe32(sector.data() + kFirstPartitionStart);
  if (!drive::ReadLba(disk, bootLba, 1, sector.data())) return 0;
  return FatVolumeMegabytes(sector.data());
}

}  // namespace zql::sorter
