// The final check's judgement of the boot sector, FATs and root directory a disk reads back.
// The input is the disk from LBA 0 on; sectors past it read as zeros.
#include <algorithm>
#include <cstring>
#include <map>

#include "drive/fat_format.h"
#include "fuzz/fuzz_support.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace spt = zql::platform::spt;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kDiskHandle = 0x31;
constexpr uint32_t kDiskSectors = 1u << 22;  // 2 GB: room for every FAT width

class InputDisk : public zql::fuzz::InputDiskBase {
 public:
  std::span<const uint8_t> image;

  bool ScsiPassThrough(zql::platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    using zql::GetBe16;
    using zql::GetBe32;
    using zql::GetLe16;
    using zql::GetLe32;
    if (handle != kDiskHandle || GetLe16(b + spt::kLength) != spt::kHeaderSize) return false;
    const uint8_t* cdb = b + spt::kCdb;
    uint32_t length = GetLe32(b + spt::kTransferLength);
    uint32_t offset = GetLe32(b + spt::kDataOffset);
    bool in = b[spt::kDataIn] == 1;
    if (length && (in ? outSize : inSize) < offset + length) return false;
    uint8_t* data = b + offset;
    bool ok = true;
    switch (cdb[0]) {
      case 0x00:
        break;
      case 0x25:
        ok = in && length == 8;
        if (ok) {
          zql::PutBe32(data, kDiskSectors - 1);
          zql::PutBe32(data + 4, kSector);
        }
        break;
      case 0x28: {
        uint32_t count = GetBe16(cdb + 7);
        uint64_t lba = GetBe32(cdb + 2);
        ok = in && count && length == count * kSector && lba + count <= kDiskSectors;
        if (!ok) break;
        std::memset(data, 0, length);
        uint64_t from = lba * kSector;
        if (from < image.size()) {
          std::memcpy(data, image.data() + from, std::min<uint64_t>(length, image.size() - from));
        }
        break;
      }
      default:
        ok = false;  // the check never writes
    }
    b[spt::kScsiStatus] = ok ? 0x00 : 0x02;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<InputDisk> disk = [] {
    auto made = std::make_shared<InputDisk>();
    zql::platform::SetStorage(made);
    return made;
  }();
  static zql::drive::ScsiSender sender;
  disk->image = {data, size};
  zql::drive::VolumeLabelText label{};
  (void)zql::drive::CheckDosFormat({sender, kDiskHandle}, {}, &label);
  (void)zql::drive::CheckDosFormat({sender, kDiskHandle}, {"NO NAME", true}, nullptr);
  return 0;
}
