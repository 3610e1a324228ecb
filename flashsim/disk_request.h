// The command a disk's handler works on: the command block and the caller's transfer. Shared
// by the files that hold the disk's handlers.
#pragma once
#include <algorithm>
#include <optional>
#include <span>

#include "flashsim/disk.h"
#include "platform/bytes.h"

namespace zql::flashsim {

// Fields of the vendor command blocks more than one handler file reads.
constexpr size_t kFlashOpField = 2;  // FF 03: the flash operation
// the flash sector commands FF 09, FF 0A, FF 22 and FF 23 (the erase FF 03 66 takes its address
// where they do)
constexpr size_t kCorrectField = 2;
constexpr size_t kSectorCountField = 3;
constexpr size_t kSectorAddressField = 4;  // 32 bits, low byte first

struct Disk::Request {
  std::span<const uint8_t> cdb;
  DataDirection direction;
  uint8_t* data;
  uint32_t length;
  uint64_t costUs = 0;  // flash work, for the latency model
  uint8_t lun = 0;      // 1: the second LUN of a disk that has one
  // The bytes Reply put in the transfer; none when the handler filled it itself.
  mutable std::optional<uint32_t> replied = std::nullopt;

  uint8_t Byte(size_t i) const { return i < cdb.size() ? cdb[i] : 0; }
  uint16_t Le16(size_t i) const {
    uint8_t b[2] = {Byte(i), Byte(i + 1)};
    return GetLe16(b);
  }
  uint32_t Le24(size_t i) const {
    uint8_t b[3] = {Byte(i), Byte(i + 1), Byte(i + 2)};
    return GetLe24(b);
  }
  uint32_t Le32(size_t i) const {
    uint8_t b[4] = {Byte(i), Byte(i + 1), Byte(i + 2), Byte(i + 3)};
    return GetLe32(b);
  }
  uint32_t Be32(size_t i) const {
    uint8_t b[4] = {Byte(i), Byte(i + 1), Byte(i + 2), Byte(i + 3)};
    return GetBe32(b);
  }
  uint16_t Be16(size_t i) const {
    uint8_t b[2] = {Byte(i), Byte(i + 1)};
    return GetBe16(b);
  }
  std::span<uint8_t> In() const {
    return direction == DataDirection::In ? std::span<uint8_t>(data, length) : std::span<uint8_t>();
  }
  std::span<const uint8_t> Out() const {
    return direction == DataDirection::Out ? std::span<const uint8_t>(data, length) : std::span<const uint8_t>();
  }
  // As much of the reply as the caller's transfer holds.
  void Reply(std::span<const uint8_t> bytes) const {
    auto in = In();
    const size_t n = std::min(in.size(), bytes.size());
    std::copy_n(bytes.begin(), n, in.begin());
    replied = static_cast<uint32_t>(n);
  }
};

}  // namespace zql::flashsim
