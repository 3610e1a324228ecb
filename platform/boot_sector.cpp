/*
 * Finds a disk's volume with at most two sector reads. ReadVolumeInformation loads sector 0,
 * decides by the caller's rules whether it is a partition table and, if so, overwrites the same
 * buffer with the sector its first entry points to. VolumeOfBootSector then matches whatever the
 * buffer holds against the file-system table. A failed read and an unknown file system give the
 * same empty result.
 */
#include "platform/boot_sector.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/bytes.h"

namespace zql::platform {

namespace {

constexpr size_t kSignature = 510;  // 55 AA
constexpr uint16_t kSignatureValue = 0xAA55;
constexpr size_t kBlankCodeFirst = 416;
constexpr size_t kBlankCodeEnd = 432;
constexpr size_t kFirstEntry = 446;
constexpr uint8_t kEntryActive = 0x80;
constexpr uint8_t kEntryHead = 0x01;
constexpr size_t kEntryStart = kFirstEntry + 8;  // u32
// the repair build's table: the loader's message text somewhere in the boot code, which is not blank
constexpr std::string_view kTableText = "partition table";
constexpr size_t kBootCodeFirst = 1;
constexpr size_t kBootCodeCheckedEnd = 216;
constexpr size_t kBootCodeEnd = kFirstEntry;
constexpr std::string_view kNtfsName = "NTFS";

struct FileSystemText {
  size_t textAt;
  const char* text;
  size_t serialAt;
  const char* name;
};
// Tried in order, first match wins. The text FAT1 covers both FAT12 and FAT16.
constexpr FileSystemText kFileSystems[] = {
    {54, "FAT1", 39, "FAT"},
    {82, "FAT32", 67, "FAT32"},
    {3, "NTFS", 72, "NTFS"},
};

// Reads bytes 510 and 511, so the caller must pass a full sector.
bool Signed(std::span<const uint8_t> sector) { return GetLe16(sector.data() + kSignature) == kSignatureValue; }

}  // namespace

std::optional<VolumeInformation> VolumeOfBootSector(std::span<const uint8_t> sector, bool ntfs) {
  // Keeps the fixed offsets below inside the sector. The 55 AA ending is not tested here;
  // ReadVolumeInformation does that first.
  if (sector.size() < kBootSectorBytes) return std::nullopt;
  for (const FileSystemText& fs : kFileSystems) {
    if (!ntfs && fs.name == kNtfsName) continue;
    const size_t n = std::strlen(fs.text);
    if (std::memcmp(sector.data() + fs.textAt, fs.text, n) != 0) continue;
    return VolumeInformation{GetLe32(sector.data() + fs.serialAt), fs.name};
  }
  return std::nullopt;
}

std::optional<VolumeInformation> ReadVolumeInformation(const SectorReader& read, const VolumeRules& rules) {
  std::array<uint8_t, kBootSectorBytes> sector{};
  if (!read(0, sector) || !Signed(sector)) return std::nullopt;
  bool table = false;
  if (rules.tableByBootText) {
    const bool code = std::any_of(sector.begin() + kBootCodeFirst, sector.begin() + kBootCodeCheckedEnd,
                                  [](uint8_t b) { return b != 0; });
    // The view has an explicit length because boot code may contain zero bytes, and it ends at 446
    // to leave the partition entries out of the search.
    const std::string_view boot(reinterpret_cast<const char*>(sector.data()), kBootCodeEnd);
    table = code && boot.find(kTableText) != std::string_view::npos;
  } else {
    const bool blankCode = std::all_of(sector.begin() + kBlankCodeFirst, sector.begin() + kBlankCodeEnd,
                                       [](uint8_t b) { return b == 0; });
    table = blankCode && sector[kFirstEntry] == kEntryActive && sector[kFirstEntry + 1] == kEntryHead;
  }
  if (table) {
    // The whole start sector: a volume past sector 255 is as much the disk's as one before it.
    const uint32_t start = GetLe32(sector.data() + kEntryStart);
    if (!read(start, sector) || !Signed(sector)) return std::nullopt;
  }
  return VolumeOfBootSector(sector, rules.ntfs);
}

}  // namespace zql::platform
