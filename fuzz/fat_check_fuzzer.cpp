// The final check's judgement of the boot sector, FATs and root directory a disk reads back.
// The input is the disk from LBA 0 on; sectors past it read as zeros.
#include <algorithm>
#include <cstring>
#include <span>

#include "fat/fat_format.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kDiskSectors = 1u << 22;  // 2 GB: room for every FAT width

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  zql::fat::SectorAccess disk;
  disk.read = [image](uint32_t lba, uint32_t count, uint8_t* out) {
    if (count == 0 || count > zql::fat::SectorAccess::kMaxSectorsPerAccess || uint64_t{lba} + count > kDiskSectors) {
      return false;
    }
    const uint64_t length = uint64_t{count} * kSector;
    std::memset(out, 0, length);
    const uint64_t from = uint64_t{lba} * kSector;
    if (from < image.size()) std::memcpy(out, image.data() + from, std::min<uint64_t>(length, image.size() - from));
    return true;
  };
  disk.write = [](uint32_t, uint32_t, const uint8_t*) { return false; };  // the check never writes
  zql::fat::VolumeLabelText label{};
  (void)zql::fat::CheckDosVolume(disk, {}, &label);
  (void)zql::fat::CheckDosVolume(disk, {"NO NAME", true}, nullptr);
  return 0;
}
