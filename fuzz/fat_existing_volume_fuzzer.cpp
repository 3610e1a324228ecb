// Taking up a FAT volume a disk already holds, to add entries into it: the boot sector, the FAT
// and every folder come from the disk. The input is the disk from LBA 0 on (the volume's boot
// sector at 63); sectors past it read as zeros.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fat/fat_image.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kVolumeStart = 63;
constexpr uint32_t kDiskSectors = 1u << 21;  // 1 GB: room for every FAT12/16 volume

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  const zql::fat::SectorReadFn read = [image](uint32_t lba, uint32_t count, uint8_t* out) {
    if (count == 0 || count > 64 || uint64_t{lba} + count > kDiskSectors) return false;
    const uint64_t length = uint64_t{count} * kSector;
    std::memset(out, 0, length);
    const uint64_t from = uint64_t{lba} * kSector;
    if (from < image.size()) std::memcpy(out, image.data() + from, std::min<uint64_t>(length, image.size() - from));
    return true;
  };
  const auto builder = zql::fat::FatImageBuilder::OpenVolume(kVolumeStart, kDiskSectors, read);
  zql::fat::FatVolume* volume = builder->Volume();
  if (!volume) return 0;
  const std::vector<uint8_t> contents(3000, 0x5A);
  uint32_t folder = 0;
  (void)volume->AddFile("A file with a long name.txt", contents, {});
  if (volume->AddFolder("KEY", {}, &folder) == zql::fat::kImageOk) {
    volume->EnterDirectory(folder);
    (void)volume->AddFile("INNER.TXT", contents, {});
    volume->GoToRoot();
  }
  std::vector<uint8_t> sectors;
  for (const zql::fat::SectorRun& run : volume->ChangedRuns()) {
    if (uint64_t{run.first} + run.count > kDiskSectors) __builtin_trap();  // never written past the disk
    sectors.resize(size_t{run.count} * kSector);
    (void)volume->ReadImage(run.first, sectors.data(), run.count);
  }
  return 0;
}
