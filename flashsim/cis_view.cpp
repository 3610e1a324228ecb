#include "flashsim/cis_view.h"

#include <algorithm>
#include <string_view>

#include "flashsim/scsi.h"
#include "platform/bytes.h"

namespace zql::flashsim {

namespace {

constexpr std::string_view kMark = "USBC";  // the signature, and the mark of each optional block

constexpr size_t kSignature = 0;
// USB id override: the mark, then vendor and product id, low byte first
constexpr size_t kIdOverride = 292;
constexpr size_t kVendorId = 296;
constexpr size_t kProductId = 298;
constexpr size_t kCapacity = 385;      // 32 bits, low byte first
constexpr size_t kBackupAddress = 393;  // 32 bits, low byte first; 0: none
constexpr size_t kBootBlock = 418;      // 16 bits, low byte first
constexpr size_t kSecondSystemBlock = 420;
// inquiry block: the mark, then the 36 bytes of INQUIRY data
constexpr size_t kInquiryBlock = 512;
constexpr size_t kInquiryData = 516;

// Chip codes whose record carries a descriptor set of their own instead of the inquiry block,
// with its numbers high byte first.
constexpr uint8_t kDescriptorSetChips[] = {0x77, 0x78};
constexpr size_t kSetLunSize = 738;  // 32 bits
constexpr size_t kSetVendorId = 755;
constexpr size_t kSetProductId = 757;
constexpr size_t kSetVendor = 800;
constexpr size_t kSetProduct = 808;

bool HasMark(std::span<const uint8_t> record, size_t at) {
  return std::equal(kMark.begin(), kMark.end(), record.begin() + static_cast<std::ptrdiff_t>(at));
}

// A text field is shown only when every byte of it is printable: an unwritten field (zeros or
// 0xFF) leaves the station's text in place. The blanks that fill it out are not part of the text.
std::optional<std::string> Text(std::span<const uint8_t> record, size_t at, size_t size) {
  auto field = record.subspan(at, size);
  if (!std::all_of(field.begin(), field.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7F; })) return std::nullopt;
  std::string text(field.begin(), field.end());
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// A number of all zeros or all ones was never written.
template <typename T>
std::optional<T> Written(T value) {
  return value != 0 && value != static_cast<T>(~T{0}) ? std::optional<T>(value) : std::nullopt;
}

}  // namespace

std::optional<CisView> ReadCisView(std::span<const uint8_t> record, uint8_t chip) {
  if (record.size() < kCisSize || !HasMark(record, kSignature)) return std::nullopt;
  const uint8_t* r = record.data();
  CisView v;
  v.capacity = Written(GetLe32(r + kCapacity));
  v.backupAddress = Written(GetLe32(r + kBackupAddress));
  v.bootBlock = GetLe16(r + kBootBlock);
  v.secondSystemBlock = GetLe16(r + kSecondSystemBlock);
  if (std::find(std::begin(kDescriptorSetChips), std::end(kDescriptorSetChips), chip) != std::end(kDescriptorSetChips)) {
    if (auto lun = Written(GetBe32(r + kSetLunSize))) v.capacity = lun;
    v.usbVendorId = Written(GetBe16(r + kSetVendorId));
    v.usbProductId = Written(GetBe16(r + kSetProductId));
    v.vendor = Text(record, kSetVendor, kInquiryVendorSize);
    v.product = Text(record, kSetProduct, kInquiryProductSize);
    return v;
  }
  if (HasMark(record, kIdOverride)) {
    v.usbVendorId = GetLe16(r + kVendorId);
    v.usbProductId = GetLe16(r + kProductId);
  }
  if (HasMark(record, kInquiryBlock)) {
    v.vendor = Text(record, kInquiryData + kInquiryVendor, kInquiryVendorSize);
    v.product = Text(record, kInquiryData + kInquiryProduct, kInquiryProductSize);
    v.revision = Text(record, kInquiryData + kInquiryRevision, kInquiryRevisionSize);
  }
  return v;
}

}  // namespace zql::flashsim
