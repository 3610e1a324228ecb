/*
 * Edits the repair build's in-memory copy of a disk's CIS and vendor pages, and moves the hidden
 * sectors to and from the disk. Most optional fields count only while a four-byte marker stands
 * before them, so setters switch a field on or off through its marker and getters fall back to a
 * default without it. The setters touch nothing but the MendVendorSetting, which the caller has to
 * write to the disk separately. The functions taking a DiskDevice send commands at once, and they
 * find the hidden sectors through the sector count SetSecureConfig puts in the CIS page.
 */
#include "zqllib/mend_setting.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"

namespace zql::zqllib {

namespace {

// Listed as single characters so that no terminating zero is included: the size is exactly the 4
// bytes compared and copied.
constexpr char kMendMarker[] = {'U', 'S', 'B', 'C'};
constexpr size_t kMendMarkerSize = sizeof kMendMarker;
constexpr uint8_t kLunSecureBit = 0x01;
constexpr char kMethodThree = '3';
constexpr char kMethodT = 'T';

bool HasMarker(const uint8_t* at) { return std::memcmp(at, kMendMarker, kMendMarkerSize) == 0; }
void PutMarker(uint8_t* at) { std::memcpy(at, kMendMarker, kMendMarkerSize); }

// Pads with spaces and cuts what is too long: "ABC" in a field of 8 becomes "ABC" and five spaces,
// with no terminator.
void PutText(uint8_t* at, std::string_view text, size_t length) {
  std::fill_n(at, length, static_cast<uint8_t>(' '));
  std::copy_n(text.begin(), std::min(text.size(), length), at);
}

// The padding stays in the string, so the result has the field's full length.
std::string TextOf(const uint8_t* at, size_t length) { return std::string(reinterpret_cast<const char*>(at), length); }

// Any `lun` other than 0 means the second unit.
void LunPlaces(int lun, size_t* marker, size_t* block) {
  *marker = lun == 0 ? mend_vendor_page::kLun0Marker : mend_vendor_page::kLun1Marker;
  *block = lun == 0 ? mend_vendor_page::kLun0Block : mend_vendor_page::kLun1Block;
}

}  // namespace

void MendVendorSetting::Reset() {
  common.Reset();
  page3.fill(0);
  page4.fill(0);
  extra.fill(kFieldFiller);
  secureMethod = 0;
}

// An empty vendor puts both default strings back, whatever `product` holds.
void SetInquiryStrings(MendVendorSetting& setting, std::string_view vendor, std::string_view product, int lun) {
  namespace vp = mend_vendor_page;
  size_t marker = 0, block = 0;
  LunPlaces(lun, &marker, &block);
  uint8_t* page = setting.common.vendor.data();
  // Without a marker the block's content is undefined, so the whole default block goes in first;
  // otherwise the marker would vouch for bytes around the strings that were not set.
  if (!HasMarker(page + marker)) {
    PutMarker(page + marker);
    std::copy(kDefaultInquiryBlock.begin(), kDefaultInquiryBlock.end(), page + block);
  }
  if (vendor.empty()) {
    // One copy covers both fields, which relies on the product following the vendor directly in
    // the block.
    std::copy_n(kDefaultInquiryBlock.begin() + vp::kBlockVendor, vp::kVendorLength + vp::kProductLength,
                page + block + vp::kBlockVendor);
    return;
  }
  PutText(page + block + vp::kBlockVendor, vendor, vp::kVendorLength);
  PutText(page + block + vp::kBlockProduct, product, vp::kProductLength);
}

// Reads the default block when the unit has no marker, so the result is never empty for an unset
// page.
std::pair<std::string, std::string> GetInquiryStrings(const MendVendorSetting& setting, int lun) {
  namespace vp = mend_vendor_page;
  size_t marker = 0, block = 0;
  LunPlaces(lun, &marker, &block);
  const uint8_t* page = setting.common.vendor.data();
  const uint8_t* from = HasMarker(page + marker) ? page + block : kDefaultInquiryBlock.data();
  return {TextOf(from + vp::kBlockVendor, vp::kVendorLength), TextOf(from + vp::kBlockProduct, vp::kProductLength)};
}

void SetUsbIds(MendVendorSetting& setting, uint16_t vendorId, uint16_t productId) {
  uint8_t* page = setting.common.cis.data();
  // A vendor id of 0 removes the marker alone; the old id bytes stay in the page but no longer
  // count.
  if (vendorId == 0) {
    std::fill_n(page + mend_cis::kUsbIdMarker, kMendMarkerSize, uint8_t{0});
    return;
  }
  PutMarker(page + mend_cis::kUsbIdMarker);
  PutLe16(page + mend_cis::kVendorId, vendorId);
  PutLe16(page + mend_cis::kProductId, productId);
}

void Set1EFlag(MendVendorSetting& setting, bool on) {
  setting.common.cis[mend_cis::k1EFlag] = on ? mend_cis::k1EOn : 0;
}

void SetFloppyFlag(MendVendorSetting& setting, bool on) {
  setting.common.cis[mend_cis::kFloppyFlag] = on ? mend_cis::kFloppyOn : 0;
}

// `oldPassword` is cut to the field or padded with the filler. The secure area is set only if both
// `method` and `sectors` are non-zero; either one being 0 removes it.
void SetSecureConfig(MendVendorSetting& setting, std::string_view oldPassword, char method, uint32_t sectors,
                     uint32_t value, bool lunFlag, uint8_t extra) {
  uint8_t* page = setting.common.cis.data();
  setting.common.firstField.fill(kFieldFiller);
  std::copy_n(oldPassword.begin(), std::min(oldPassword.size(), setting.common.firstField.size()),
              setting.common.firstField.begin());
  if (value != 0) {
    PutMarker(page + mend_cis::kValueMarker);
    PutLe32(page + mend_cis::kValue, value);
  } else {
    // Clearing one byte is enough, since the marker test compares all four.
    page[mend_cis::kValueMarker] = 0;
  }
  if (method != 0 && sectors != 0) {
    setting.secureMethod = method;
    PutMarker(page + mend_cis::kSecureMarker);
    // The LUN flag shares the 32-bit word with the sector count, so code using the count as an
    // address has to mask that bit off.
    PutLe32(page + mend_cis::kSecureSectors, lunFlag ? (sectors | mend_cis::kSecureLunBit) : sectors);
    page[mend_cis::kSecureExtra] = extra;
    return;
  }
  setting.secureMethod = 0;
  std::fill_n(page + mend_cis::kSecureMarker, kMendMarkerSize, uint8_t{0});
  // The secure bit goes for both units, and the other bits of the two flag bytes are kept.
  page[mend_cis::kLunSecureFlags] &= static_cast<uint8_t>(~kLunSecureBit);
  page[mend_cis::kLunSecureFlags + 1] &= static_cast<uint8_t>(~kLunSecureBit);
}

// Returns the default config unless the CIS page is marked and the method is '3' or 'T'. A known
// method without a secure marker leaves the sector count at its default.
SecureConfig GetSecureConfig(const MendVendorSetting& setting) {
  const uint8_t* page = setting.common.cis.data();
  SecureConfig config;
  if (!HasMarker(page + cis::kMarker)) return config;
  if (setting.secureMethod != kMethodThree && setting.secureMethod != kMethodT) return config;
  config.method = setting.secureMethod;
  if (HasMarker(page + mend_cis::kSecureMarker)) config.sectors = GetLe32(page + mend_cis::kSecureSectors);
  return config;
}

// The 64-bit result keeps -1, for no limit set, apart from every 32-bit limit.
int64_t GetCapacityLimit(const MendVendorSetting& setting) {
  const uint8_t* page = setting.common.vendor.data();
  if (!HasMarker(page + vendor_page::kLimitMarker)) return -1;
  return GetLe32(page + vendor_page::kLimit);
}

// Reads the flags first so that the others survive the write; if the read fails, nothing is
// written.
int SetBusyFlag(const DiskDevice& device) {
  uint8_t flags = 0;
  if (!device.GetStatusFlags(&flags)) return 0;
  return device.SetStatusFlags(static_cast<uint8_t>(flags | status_flag::kBusy));
}

namespace {

constexpr uint32_t kHiddenCisSector = 1;   // the CIS page's copy, counted in the locked view
constexpr uint64_t kHiddenLbaSpan = uint64_t{1} << 32;  // LBAs below 0 count back from here

bool HasMendMarker(const uint8_t* at) { return std::memcmp(at, kMendMarker, kMendMarkerSize) == 0; }

}  // namespace

// Hidden sectors are numbered backwards from the end, index 0 being the last. With an end of 1000,
// index 2 and count 3, the span is 5: sectors 995 to 997 are read and `out` receives 997, 996,
// 995.
int ReadHiddenSectors(const DiskDevice& device, uint32_t index, uint16_t count, uint8_t* out) {
  if (out == nullptr || count == 0 || device.HasPasswordFeature() != 1) return 0;
  uint8_t flags = 0;
  if (!device.GetStatusFlags(&flags)) return 0;
  const uint8_t id = device.SelectedId();
  // Summed in 64 bits, so a large index cannot wrap round and pass the check against `end`.
  const uint64_t span = uint64_t{index} + count;
  uint64_t end = kHiddenLbaSpan;  // unlocked: the sectors just below LBA 0
  if (flags & status_flag::kLockedUpTo20) {
    uint8_t sector[kSectorBytes] = {};
    // On a locked disk the end is known only from the CIS copy, so an unmarked copy means failure.
    if (!CmdRead10(id, kHiddenCisSector, 1, sector) || !HasMendMarker(sector + mend_cis::kSecureMarker)) return 0;
    end = GetLe32(sector + mend_cis::kSecureSectors) & ~mend_cis::kSecureLunBit;
  }
  // Keeps the subtraction below from going under 0.
  if (span > end) return 0;
  const uint64_t first = end - span;
  std::vector<uint8_t> read(size_t{count} * kSectorBytes);
  if (!CmdRead10(id, static_cast<uint32_t>(first), count, read.data())) return 0;
  for (uint16_t k = 0; k < count; ++k) {
    // Output sector 0 comes from the last sector read, which turns the ascending read into the
    // backward numbering.
    std::copy_n(read.begin() + static_cast<std::ptrdiff_t>(size_t{count - 1u - k} * kSectorBytes), kSectorBytes,
                out + size_t{k} * kSectorBytes);
  }
  return 1;
}

// The CIS copy goes first, so it is already on the disk when a later step returns 0. A sector
// count of 0 means there is no hidden area, and the copy alone is a success.
int WriteHiddenSectors(const DiskDevice& device, const MendVendorSetting& setting) {
  const uint8_t id = device.SelectedId();
  if (!CmdWrite10(id, kHiddenCisSector, 1, setting.common.cis.data())) return 0;
  const uint32_t end = GetLe32(setting.common.cis.data() + mend_cis::kSecureSectors) & ~mend_cis::kSecureLunBit;
  if (end == 0) return 1;
  // below 2 the copies would reach the CIS page's own sector or wrap under 0
  if (end <= kHiddenCisSector + 2) return 0;
  // These are index 0 and 1 of ReadHiddenSectors on a locked disk. The smallest end accepted is 4,
  // which puts the pages in sectors 3 and 2, just above the CIS copy.
  return CmdWrite10(id, end - 1, 1, setting.page3.data()) && CmdWrite10(id, end - 2, 1, setting.page4.data()) ? 1 : 0;
}

}  // namespace zql::zqllib
