// The disk of the targets whose loaders read a disk's pages and records in a fixed order: it
// answers every command of one handle, and every transfer to the host with the next piece of the
// input (zeros past its end), so the input is the whole of what the disk holds as the loaders
// see it. What the host sends is taken and dropped.
#pragma once
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "drive/scsi_sender.h"
#include "fuzz/fuzz_support.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace zql::fuzz {

class StreamDisk : public InputDiskBase {
 public:
  static constexpr uint32_t kHandle = 0x31;
  std::span<const uint8_t> stream;
  // The targets' sender, in drive-letter mode: its commands come here as pass-through requests.
  drive::ScsiSender sender;

  drive::DiskLink Link() { return {sender, kHandle}; }

  bool ScsiPassThrough(platform::Handle handle, uint8_t* b, uint32_t inSize, uint32_t outSize) override {
    namespace spt = platform::spt;
    if (handle != kHandle || GetLe16(b + spt::kLength) != spt::kHeaderSize) return false;
    uint32_t length = GetLe32(b + spt::kTransferLength);
    uint32_t offset = GetLe32(b + spt::kDataOffset);
    bool in = b[spt::kDataIn] == 1;
    if (length && (in ? outSize : inSize) < offset + length) return false;
    if (in && length) {
      uint8_t* data = b + offset;
      size_t n = std::min<size_t>(length, stream.size());
      if (n) std::memcpy(data, stream.data(), n);
      std::memset(data + n, 0, length - n);
      stream = stream.subspan(n);
    }
    b[spt::kScsiStatus] = 0x00;
    return true;
  }
};

// The process's one stream disk, installed as the storage service (with a clock that never
// waits) the first time it is asked for.
inline StreamDisk& TheStreamDisk() {
  static std::shared_ptr<StreamDisk> disk = [] {
    auto made = std::make_shared<StreamDisk>();
    platform::SetStorage(made);
    platform::SetClock(std::make_shared<platform::FakeClock>());
    return made;
  }();
  return *disk;
}

}  // namespace zql::fuzz
