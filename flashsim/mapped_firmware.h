// The data path that the firmware of every family running on W.Tables shares: the host's sectors
// go through the logical-to-physical map a family's own decoder read from the flash, and the
// firmware's own record in the spare bytes of the pages it programs lets it find, after a
// re-plug, a logical block it moved.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "flashsim/firmware.h"

namespace zql::flashsim {

// What one logical block lives in: one block, or a pair on a byte-interleaved bus (block a on an
// even CE and a block of the next CE).
struct MappedUnit {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  uint32_t a = kNone;
  uint32_t b = kNone;
  bool valid() const { return a != kNone; }
  bool operator==(const MappedUnit&) const = default;
};

struct MappedSystem {
  uint32_t capacity = 0;
  std::vector<MappedUnit> tables;  // by logical block
  std::vector<MappedUnit> spares;  // the spare list, then the W.Tables' working blocks
};

std::unique_ptr<Firmware> MakeMappedFirmware(const FlashPort& flash, MappedSystem map);

// The single-bus formats of chip codes 0x70-0x72, 0x74-0x76, 0x81-0x88 and 0x8A (firmware_7x8x.cpp).
void PowerUpRam7x8x(std::span<uint8_t> ram, const FlashPort& flash);
BootOutcome Boot7x8x(const FlashPort& flash);

}  // namespace zql::flashsim
