// Which SCSI commands may come back shorter than asked and still be done: shared by the storage
// backends, which each learn from their transport how much of a transfer came.
#pragma once
#include <cstdint>

namespace zql::platform::spt {

// Commands whose length field is an allocation length: the device sends what it has, up to it,
// and a shorter reply is its whole answer (a stick's 4-byte mode header, a 36-byte INQUIRY).
inline bool ReplyMayBeShort(uint8_t opcode) {
  constexpr uint8_t kRequestSense = 0x03;
  constexpr uint8_t kInquiry = 0x12;
  constexpr uint8_t kModeSense6 = 0x1A;
  constexpr uint8_t kReadFormatCapacities = 0x23;
  constexpr uint8_t kLogSense = 0x4D;
  constexpr uint8_t kModeSense10 = 0x5A;
  switch (opcode) {
    case kRequestSense:
    case kInquiry:
    case kModeSense6:
    case kReadFormatCapacities:
    case kLogSense:
    case kModeSense10:
      return true;
    default:
      return false;
  }
}

}  // namespace zql::platform::spt
