// VendorSetting: the in-memory copy of the CIS block's pages of the older family (CIS page,
// vendor page) and the password and hint fields a write puts back. Offsets are named once here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "zqllib/commands.h"

namespace zql::zqllib {

namespace cis {
constexpr size_t kMarker = 0;                 // "USBC"
constexpr size_t kMarkerSize = 4;
constexpr size_t kZoneBytes = 4;              // 32 per bank
constexpr size_t kRunningCapacities = 260;    // u32 per bank, 8 banks
constexpr size_t kRunningCapacitiesEnd = 292;
constexpr size_t kMaxBanks = 8;
// The running capacity after the last of n banks lies at kLastCapacityBase + 4 n.
constexpr size_t kLastCapacityBase = 256;
constexpr size_t kLunSecureFlags = 310;       // LUN 0, LUN 1 at 311
constexpr size_t kPasswordMarker = 312;
constexpr size_t kWrittenMark = 338;          // 0x55 after every write
constexpr size_t kCustomerCode = 351;         // firmware 34 and above
constexpr size_t kSpareMarkerErased = 6;      // the first spare bytes a fresh copy holds as 0xFF
constexpr uint8_t kWrittenValue = 0x55;
// Pages of the block's run, from the CIS page.
constexpr uint32_t kVendorOffset = 1;
constexpr uint32_t kPasswordOffset = 2;
constexpr uint32_t kHintOffset = 3;
constexpr uint32_t kKeptOffset = 4;           // c + 4 .. c + 7: kept as they are
constexpr uint32_t kFurtherOffset = 8;        // c + 8 ..: the further pages
// The search for the block when the controller does not name it.
constexpr uint32_t kSearchFirstBlock = 255;
constexpr uint32_t kSearchLastBlock = 511;
}  // namespace cis

// The password page (below firmware 34) and the secure page (from 34), and the hint pages.
namespace password_page {
constexpr size_t kTransformed = 0;
constexpr size_t kSecondField = 20;
}  // namespace password_page
namespace secure_page {
constexpr size_t kMarker = 0;                 // "USBC"
constexpr size_t kLunFlags = 4;               // LUN 0, LUN 1 at 5
constexpr size_t kTransformed = 20;
constexpr size_t kSecondField = 40;
constexpr size_t kSpareWord = 4;              // u16 in the spare: kSpareWordValue
constexpr uint16_t kSpareWordValue = 256;
constexpr size_t kSpareZerosEnd = 14;         // spare bytes 6..13 are 0
}  // namespace secure_page
namespace hint_page {
constexpr size_t kMarker = 0;                 // "HINT"; 0 = none
constexpr size_t kHint = 4;
}  // namespace hint_page

namespace vendor_page {
constexpr size_t kInquiryLun0 = 4;
constexpr size_t kRemovableByte = 5;          // the inquiry's removable-medium byte
constexpr size_t kLimitMarker = 64;
constexpr size_t kLimit = 68;
constexpr size_t kCustomerCode = 104;         // firmware below 34
constexpr size_t kInquiryLun1 = 112;
constexpr uint8_t kRemovable = 0x80;
constexpr uint8_t kFixed = 0x00;
}  // namespace vendor_page

constexpr size_t kInquiryBlockSize = 41;
constexpr size_t kHintBytes = 64;
constexpr uint8_t kFieldFiller = ' ';
// The inquiry a vendor page carries when none was set.
extern const std::array<uint8_t, kInquiryBlockSize> kDefaultInquiryBlock;

// The ends of each page's 512 data bytes and of its 16 spare bytes.
constexpr size_t kPageDataBytes = kSectorBytes;
constexpr size_t kPageSpareBytes = kPageBytes - kSectorBytes;

enum class HintMode : int32_t { Leave = 0, Write = 1, Clear = 2 };

struct VendorSetting {
  int32_t cisPage = -1;
  int32_t vendorPage = -1;
  std::array<uint8_t, kPageBytes> cis{};
  std::array<uint8_t, kPageBytes> vendor{};
  std::array<uint8_t, kPasswordBlock> firstField{};   // the old password in clear
  std::array<uint8_t, kPasswordBlock> secondField{};  // transformed
  std::array<uint8_t, kPasswordBlock> thirdField{};
  std::array<uint8_t, kHintBytes> hint{};             // scrambled
  HintMode hintMode = HintMode::Leave;
  uint16_t deviceInfoA = 0, deviceInfoB = 0;           // FF 02 bytes 4..5 and 6..7, carried only
  uint8_t firmwareVersion = 0;
  uint8_t secureFlagsLun0 = 0, secureFlagsLun1 = 0;
  int32_t passwordSet = 0;
  int32_t copyThirdField = 0;

  VendorSetting() { Reset(); }
  ~VendorSetting();  // wipes the password fields
  VendorSetting(const VendorSetting&) = delete;
  VendorSetting& operator=(const VendorSetting&) = delete;

  void Reset();
};

// Takes the CIS page and, when it was read, the vendor page as a disk gave them: a CIS page of
// another size or without its marker is refused (0); a password marker other than "USBC" is
// cleared in the copy.
int AcceptVendorPages(VendorSetting& setting, std::span<const uint8_t> cisPage, std::span<const uint8_t> vendorPage);

bool HasUsbcMarker(std::span<const uint8_t> bytes, size_t at);
void PutUsbcMarker(std::span<uint8_t> bytes, size_t at);
// The copy's CIS page spare as a fresh copy holds it: the marker bytes erased.
void EraseSpareMarker(std::span<uint8_t> page);

// Removable: byte 5 = 0x80. Fixed: a vendor page without its marker first gets the marker and
// the default inquiry block, then byte 5 = 0.
void SetRemovableMedia(VendorSetting& setting, bool removable);
// Bit 1 = (bit 2 and bit 0) or (bit 3 and not bit 0); the other bits kept.
uint8_t NormalizeSecureFlags(uint8_t flags);

}  // namespace zql::zqllib
