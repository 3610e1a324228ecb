/*
 * Builds, checks and edits the in-memory copy of a disk's CIS and vendor pages, without talking to
 * the device. A copy starts from Reset(), may take over pages read from a disk through
 * AcceptVendorPages(), and is then adjusted before a writer puts it back. The four-byte "USBC"
 * marker ties the functions together: it decides whether a page is accepted, whether the default
 * inquiry block is needed, and where a block is recognised by its spare bytes.
 */
#include "zqllib/vendor_setting.h"

#include <algorithm>
#include <cstring>

#include "zqllib/device_library.h"

namespace zql::zqllib {

namespace {

constexpr uint8_t kCisMarkerText[cis::kMarkerSize] = {'U', 'S', 'B', 'C'};
constexpr uint8_t kSecureBit = 0x01;
constexpr uint8_t kDerivedBit = 0x02;
constexpr uint8_t kWhenSecure = 0x04;
constexpr uint8_t kWhenPlain = 0x08;

// Volatile stores, so that the wipe is not dropped as a dead write.
template <size_t N>
void Wipe(std::array<uint8_t, N>& field) {
  volatile uint8_t* p = field.data();
  for (size_t i = 0; i < N; ++i) p[i] = 0;
}

}  // namespace

// The parts add up to kInquiryBlockSize: 8 + 8 + 16 + 4 + 5 = 41. The text fields have fixed
// widths and no terminators.
const std::array<uint8_t, kInquiryBlockSize> kDefaultInquiryBlock = {
    0x00, 0x80, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00,                                           // header
    'G',  'E',  'N',  'E',  'R',  'I',  'C',  ' ',                                            // vendor
    'U',  'S',  'B',  ' ',  'M',  'a',  's',  's',  ' ', 'S', 't', 'o', 'r', 'a', 'g', 'e',  // product
    '1',  '.',  '0',  '0',                                                                    // revision
    'V',  'K',  'D',  'S',  'K'};                                                             // signature

VendorSetting::~VendorSetting() {
  Wipe(firstField);
  Wipe(secondField);
  Wipe(thirdField);
  Wipe(hint);
}

// Also run by the constructor, so a new object and a reset one hold the same values.
void VendorSetting::Reset() {
  cisPage = -1;
  vendorPage = -1;
  cis.fill(0);
  vendor.fill(0);
  std::fill_n(cis.begin() + kSectorBytes, cis::kSpareMarkerErased, 0xFF);
  // The blocks fill bytes 4..44 and 112..152. The marker at 0 and the limit marker at 64 stay
  // zero, so a fresh page counts as unmarked and without a capacity limit.
  std::copy(kDefaultInquiryBlock.begin(), kDefaultInquiryBlock.end(), vendor.begin() + vendor_page::kInquiryLun0);
  std::copy(kDefaultInquiryBlock.begin(), kDefaultInquiryBlock.end(), vendor.begin() + vendor_page::kInquiryLun1);
  firstField.fill(kFieldFiller);
  secondField.fill(kFieldFiller);
  thirdField.fill(kFieldFiller);
  hint.fill(kFieldFiller);
  hintMode = HintMode::Leave;
  deviceInfoA = deviceInfoB = 0;
  firmwareVersion = 0;
  secureFlagsLun0 = secureFlagsLun1 = 0;
  passwordSet = 0;
  copyThirdField = 0;
}

int AcceptVendorPages(VendorSetting& setting, std::span<const uint8_t> cisPage, std::span<const uint8_t> vendorPage) {
  // The size is tested first so that the comparison never reads past a short page, and both tests
  // come before any copying, so a refusal leaves the setting unchanged.
  if (cisPage.size() != kPageBytes ||
      std::memcmp(cisPage.data() + cis::kMarker, kCisMarkerText, cis::kMarkerSize) != 0) {
    Log("ReadVendorSetting(): CIS page without its marker.");
    return 0;
  }
  std::copy(cisPage.begin(), cisPage.end(), setting.cis.begin());
  // A vendor page of another size is skipped without an error, and the copy keeps the vendor page
  // it had.
  if (vendorPage.size() == kPageBytes) std::copy(vendorPage.begin(), vendorPage.end(), setting.vendor.begin());
  if (std::memcmp(setting.cis.data() + cis::kPasswordMarker, kCisMarkerText, cis::kMarkerSize) != 0) {
    std::fill_n(setting.cis.begin() + cis::kPasswordMarker, cis::kMarkerSize, 0);
  }
  return 1;
}

bool HasUsbcMarker(std::span<const uint8_t> bytes, size_t at) {
  // The size test comes first, so a position too near the end gives false instead of a read past
  // the span.
  return bytes.size() >= at + cis::kMarkerSize && std::memcmp(bytes.data() + at, kCisMarkerText, cis::kMarkerSize) == 0;
}

void PutUsbcMarker(std::span<uint8_t> bytes, size_t at) {
  // A span too short for the marker is left untouched, and the caller is not told.
  if (bytes.size() < at + cis::kMarkerSize) return;
  std::copy(std::begin(kCisMarkerText), std::end(kCisMarkerText), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

void EraseSpareMarker(std::span<uint8_t> page) {
  if (page.size() < kPageBytes) return;
  std::fill_n(page.begin() + kSectorBytes, cis::kSpareMarkerErased, 0xFF);
}

void SetRemovableMedia(VendorSetting& setting, bool removable) {
  if (!removable && std::memcmp(setting.vendor.data() + cis::kMarker, kCisMarkerText, cis::kMarkerSize) != 0) {
    std::copy(std::begin(kCisMarkerText), std::end(kCisMarkerText), setting.vendor.begin() + cis::kMarker);
    std::copy(kDefaultInquiryBlock.begin(), kDefaultInquiryBlock.end(),
              setting.vendor.begin() + vendor_page::kInquiryLun0);
  }
  // This comes last because the default block covers offset 5 with its own 0x80; copying it
  // afterwards would turn a fixed disk back into a removable one.
  setting.vendor[vendor_page::kRemovableByte] = removable ? vendor_page::kRemovable : vendor_page::kFixed;
}

uint8_t NormalizeSecureFlags(uint8_t flags) {
  // Bit 0 chooses which bit is followed: 0x05 becomes 0x07 through bit 2, while 0x06 becomes 0x04
  // because bit 3 is clear. Bit 1 of the input is ignored, so a second pass changes nothing.
  const bool secure = (flags & kSecureBit) != 0;
  const bool derived = secure ? (flags & kWhenSecure) != 0 : (flags & kWhenPlain) != 0;
  return static_cast<uint8_t>(derived ? (flags | kDerivedBit) : (flags & ~kDerivedBit));
}

}  // namespace zql::zqllib
