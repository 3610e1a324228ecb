// The volume-information reader on a disk's first sectors as a host reads them: the input is the
// disk (whole sectors, a short last one zero-filled; reads past it fail). Whatever the table and
// boot sector hold, the reader must read only sectors the disk has, and a volume it gives must
// come from a signed sector of the disk.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/boot_sector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zql::platform;
  std::vector<uint8_t> disk(data, data + size);
  disk.resize((size + kBootSectorBytes - 1) / kBootSectorBytes * kBootSectorBytes);
  const uint64_t sectors = disk.size() / kBootSectorBytes;
  // both builds' rules: the blank-code table and the repair build's table by its text
  for (const VolumeRules rules : {VolumeRules{}, VolumeRules{.tableByBootText = true, .ntfs = false}}) {
    bool readBeyond = false;
    const auto info = ReadVolumeInformation(
        [&](uint32_t lba, std::span<uint8_t, kBootSectorBytes> out) {
          if (lba >= sectors) {
            readBeyond = true;
            return false;
          }
          std::copy_n(disk.begin() + static_cast<std::ptrdiff_t>(uint64_t{lba} * kBootSectorBytes), kBootSectorBytes,
                      out.begin());
          return true;
        },
        rules);
    if (info && (readBeyond || sectors == 0)) std::abort();
    if (info && info->fileSystem != "FAT" && info->fileSystem != "FAT32" && info->fileSystem != "NTFS") std::abort();
    if (info && !rules.ntfs && info->fileSystem == "NTFS") std::abort();
  }
  return 0;
}
