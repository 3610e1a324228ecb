// What a command returns to the transports, the sense codes the emulated controller uses and the
// fields of its INQUIRY data.
#pragma once
#include <cstddef>
#include <cstdint>

namespace zql::flashsim {

enum class DataDirection : uint8_t { None, In, Out };

struct Sense {
  uint8_t key = 0;
  uint8_t asc = 0;
  uint8_t ascq = 0;
  bool operator==(const Sense&) const = default;
};

namespace sense {
constexpr Sense kNone{};
constexpr Sense kMediumNotPresent{0x02, 0x3A, 0x00};
constexpr Sense kUnrecoveredRead{0x03, 0x11, 0x00};
constexpr Sense kWriteFault{0x03, 0x0C, 0x00};       // a flash program failed
constexpr Sense kEraseFailure{0x03, 0x51, 0x00};
constexpr Sense kInternalFailure{0x04, 0x44, 0x00};  // a command the station was told to fail
constexpr Sense kInvalidOpcode{0x05, 0x20, 0x00};
constexpr Sense kOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kInvalidField{0x05, 0x24, 0x00};     // e.g. a write that brings too few bytes
constexpr Sense kPowerOnReset{0x06, 0x29, 0x00};
constexpr Sense kWriteProtected{0x07, 0x27, 0x00};
constexpr Sense kNotReadyLocked{0x02, 0x04, 0x00};    // the older controllers' locked secure LUN
constexpr Sense kWrongPassword{0x09, 0x09, 0x00};     // FF 05: a try used, tries left
constexpr Sense kNoTriesLeft{0x09, 0x0A, 0x00};       // FF 05: every try used
}  // namespace sense

// The texts of INQUIRY data, blank-filled; the card information's inquiry block keeps them at the
// same places.
constexpr size_t kInquiryVendor = 8, kInquiryVendorSize = 8;
constexpr size_t kInquiryProduct = 16, kInquiryProductSize = 16;
constexpr size_t kInquiryRevision = 32, kInquiryRevisionSize = 4;

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;

struct ScsiResult {
  bool completed = true;  // false: the command never completes
  uint8_t status = kStatusGood;
  Sense sense;            // what the command reported (kNone on GOOD)
  // Of the data-in transfer, the bytes the disk did not send (a disk that answers short only).
  uint32_t residue = 0;
};

}  // namespace zql::flashsim
