// The repair build's vendor setting and the operations of its disk configuration editor, on the
// copy's CIS page and vendor page: inquiry strings, USB ids, removable, the 1E and floppy flags,
// the secure area's configuration, the capacity limit; and the busy flag on the disk.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "zqllib/vendor_setting.h"

namespace zql::zqllib {

class DiskDevice;

namespace mend_cis {
constexpr size_t kSecureMarker = 300;     // "USBC", then the secure sectors at 304 (u32 LE)
constexpr size_t kSecureSectors = 304;
constexpr uint32_t kSecureLunBit = 0x80000000u;
constexpr size_t k1EFlag = 309;
constexpr uint8_t k1EOn = 30;
constexpr size_t kLunSecureFlags = 310;   // LUN 0; LUN 1 at 311
constexpr size_t kFloppyFlag = 316;
constexpr uint8_t kFloppyOn = 70;
constexpr size_t kValueMarker = 318;      // "USBC", then the value at 322 (u32 LE)
constexpr size_t kValue = 322;
constexpr size_t kSecureExtra = 327;
constexpr size_t kUsbIdMarker = 292;      // "USBC", VID at 296, PID at 298 (u16 LE)
constexpr size_t kVendorId = 296;
constexpr size_t kProductId = 298;
}  // namespace mend_cis

namespace mend_vendor_page {
constexpr size_t kLun0Marker = 0;
constexpr size_t kLun0Block = 4;
constexpr size_t kLun1Marker = 108;
constexpr size_t kLun1Block = 112;
constexpr size_t kBlockVendor = 8;        // in an inquiry block: vendor (8), product (16)
constexpr size_t kVendorLength = 8;
constexpr size_t kBlockProduct = 16;
constexpr size_t kProductLength = 16;
}  // namespace mend_vendor_page

constexpr size_t kMendExtraField = 256;

// The repair build's copy: the common pages and fields, the copies of pages c + 3 and c + 4, a
// 256-byte field after the password fields, and the secure method the editor chose.
struct MendVendorSetting {
  VendorSetting common;
  std::array<uint8_t, kPageBytes> page3{};
  std::array<uint8_t, kPageBytes> page4{};
  std::array<uint8_t, kMendExtraField> extra{};
  char secureMethod = 0;

  MendVendorSetting() { Reset(); }
  void Reset();
};

// `lun` 0 or 1. No vendor: the default texts. Vendor and product blank-filled to 8 and 16.
void SetInquiryStrings(MendVendorSetting& setting, std::string_view vendor, std::string_view product, int lun);
// Vendor (8) and product (16) of the LUN's block, or the default texts when it has no marker.
std::pair<std::string, std::string> GetInquiryStrings(const MendVendorSetting& setting, int lun);
// VID 0 clears the marker.
void SetUsbIds(MendVendorSetting& setting, uint16_t vendorId, uint16_t productId);
void Set1EFlag(MendVendorSetting& setting, bool on);
void SetFloppyFlag(MendVendorSetting& setting, bool on);
// A method (not 0) with sectors (not 0) configures the secure area; otherwise it is cleared.
void SetSecureConfig(MendVendorSetting& setting, std::string_view oldPassword, char method, uint32_t sectors,
                     uint32_t value, bool lunFlag, uint8_t extra);
struct SecureConfig {
  char method = 0;
  uint32_t sectors = 0;
};
SecureConfig GetSecureConfig(const MendVendorSetting& setting);
// The vendor page's limit, or -1 without its marker.
int64_t GetCapacityLimit(const MendVendorSetting& setting);
// The disk's status flags with the busy bit set.
int SetBusyFlag(const DiskDevice& device);

// The hidden sectors of a disk with the password feature: page c + 3's copy lies just below the
// secure area's end, page c + 4's below it. Locked, sector 1 carries the CIS page and its area
// sectors; unlocked, they lie below LBA 0. `count` sectors ending `index` sectors below that end
// go into `out` (count × 512 bytes) last first, so that index 0 gives page c + 3 and index 1
// page c + 4 either way.
int ReadHiddenSectors(const DiskDevice& device, uint32_t index, uint16_t count, uint8_t* out);
// The setting's CIS page to sector 1, then, with an area size at its byte 304, the copies of
// pages c + 3 and c + 4 to the two sectors below that size.
int WriteHiddenSectors(const DiskDevice& device, const MendVendorSetting& setting);

}  // namespace zql::zqllib
