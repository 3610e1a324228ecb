// The repair build's reader and writer of the CIS block (its one firmware generation): the CIS,
// vendor and password pages and the copies of pages c + 3 and c + 4, and the password fields it
// sets in the copy.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "settings/password_scramble.h"
#include "zqllib/commands.h"
#include "zqllib/disk_device.h"
#include "zqllib/mend_setting.h"

namespace zql::zqllib {

namespace mend_writer {

constexpr uint32_t kMendNoPage = 0xFFFFFFFFu;
constexpr uint32_t kMendAddressAnswer = 4;
constexpr uint32_t kMendInfoBytes = 16;
constexpr size_t kMendInfoA = 4;
constexpr size_t kMendInfoB = 6;
constexpr size_t kMendFirmwareByte = 0;
constexpr uint32_t kMendOneByteAnswer = 2;
constexpr uint8_t kBankZero = 0;
constexpr uint32_t kPage3Offset = 3;
constexpr uint32_t kPage4Offset = 4;
constexpr uint32_t kLastWrittenOffset = kPage4Offset;
constexpr uint8_t kLunPasswordBits = 0x03;
constexpr uint8_t kMendErasedByte = 0xFF;
constexpr uint8_t kMendPasswordWaiting[cis::kMarkerSize] = {'V', 'S', 'B', 'C'};
constexpr char kMendNotExist[] = "WriteVendorSetting(): Device not exist.";
constexpr char kMendNotReady[] = "WriteVendorSetting(): Device not ready.";
constexpr char kMendWriteProtected[] = "WriteVendorSetting(): Device is H/W write-protected.";
constexpr char kMendNoCisPage[] = "WriteVendorSetting(): CIS page not existing.";
constexpr char kMendIncorrectType[] = "WriteVendorSetting(): Incorrect SM type.";

using MendPage = std::array<uint8_t, kPageBytes>;

void WipePage(MendPage& page) {
  volatile uint8_t* p = page.data();
  for (size_t i = 0; i < page.size(); ++i) p[i] = 0;
}

// C3: the CIS page, none when it fails or names none (or one too high to address its run).
std::optional<uint32_t> CisPage(uint8_t id) {
  uint8_t answer[kMendAddressAnswer] = {};
  if (!CmdReadCisPageAddress(id, answer)) return std::nullopt;
  const uint32_t page = GetLe32(answer);
  if (page == kMendNoPage || page > static_cast<uint32_t>(INT32_MAX) - kPageBytes) return std::nullopt;
  return page;
}

// Sector 0 read through the disk's data path; when it fails the flash commands still need bank 0.
void ReadSectorZeroOrSelectBankZero(uint8_t id) {
  uint8_t sector[kSectorBytes] = {};
  if (!CmdRead10(id, 0, 1, sector)) CmdPrepareFlashAccess(id, kBankZero);
}

std::optional<hlpdr::FlashCodeRow> Row(uint8_t id) {
  uint8_t code[kMendOneByteAnswer] = {};
  if (!CmdReadFlashCode(id, code)) return std::nullopt;
  auto row = LookupFlashCode(code[0]);
  if (row && row->pagesPerBlock == 0) return std::nullopt;
  return row;
}

bool MendAllErased(const MendPage& page) {
  return std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == kMendErasedByte; });
}

}  // namespace mend_writer

int DiskDevice::ReadVendorSetting(MendVendorSetting& setting) const {
  using namespace mend_writer;
  if (!HasSelectedDevice() || !ReadyWithRetry()) return 0;
  uint8_t info[kMendInfoBytes] = {};
  if (!CmdReadDeviceInfo(selected_, info, kMendInfoBytes)) return 0;
  setting.common.deviceInfoA = GetLe16(info + kMendInfoA);
  setting.common.deviceInfoB = GetLe16(info + kMendInfoB);
  setting.common.firmwareVersion = info[kMendFirmwareByte];
  const auto c = CisPage(selected_);
  if (!c) return 0;
  ReadSectorZeroOrSelectBankZero(selected_);
  const auto row = Row(selected_);
  if (!row) return 0;
  const auto ppb = static_cast<uint8_t>(row->pagesPerBlock);
  MendPage cisBytes{}, vendorBytes{};
  if (!CmdReadPage(selected_, ppb, *c, cisBytes.data()) ||
      !CmdReadPage(selected_, ppb, *c + cis::kVendorOffset, vendorBytes.data()) ||
      !CmdReadPage(selected_, ppb, *c + kPage3Offset, setting.page3.data()) ||
      !CmdReadPage(selected_, ppb, *c + kPage4Offset, setting.page4.data())) {
    return 0;
  }
  if (!AcceptVendorPages(setting.common, cisBytes, vendorBytes)) return 0;
  setting.common.cisPage = static_cast<int32_t>(*c);
  setting.common.vendorPage = static_cast<int32_t>(*c + cis::kVendorOffset);
  return 1;
}

int DiskDevice::WriteVendorSetting(MendVendorSetting& setting, bool sendC4) const {
  using namespace mend_writer;
  if (!HasSelectedDevice()) {
    Log(kMendNotExist);
    return 0;
  }
  if (!ReadyWithRetry()) {
    Log(kMendNotReady);
    return 0;
  }
  if (IsWriteProtected() == 1) {
    Log(kMendWriteProtected);
    return 0;
  }
  uint8_t flags = 0;
  if (!GetStatusFlags(&flags)) return 0;
  if ((flags & status_flag::kLockedUpTo20) && !UnlockDisk(setting.common.firstField, false, 0)) return 0;
  if (flags & status_flag::kWriteProtect) SetStatusFlags(static_cast<uint8_t>(flags & ~status_flag::kWriteProtect));
  const int written = WriteMendPages(setting);
  // The flags go back whatever happened after they were changed.
  SetStatusFlags(flags);
  // The read of sector 0 lets the data path settle; it may meet the unit attention of an unlock
  // that changed the view, which must not keep the controller from reloading its CIS block.
  uint8_t sector[kSectorBytes] = {};
  CmdRead10(selected_, 0, 1, sector);
  if (!written) return 0;
  if (sendC4) CmdSendC4(selected_);
  return 1;
}

int DiskDevice::WriteMendPages(MendVendorSetting& setting) const {
  using namespace mend_writer;
  const auto c = CisPage(selected_);
  if (!c) {
    Log(kMendNoCisPage);
    return 0;
  }
  ReadSectorZeroOrSelectBankZero(selected_);
  const auto row = Row(selected_);
  if (!row) {
    Log(kMendIncorrectType);
    return 0;
  }
  const uint32_t ppb = row->pagesPerBlock;
  const auto ppbByte = static_cast<uint8_t>(ppb);
  const uint32_t blockStart = *c - *c % ppb;
  // The run c .. c + 4 must lie in one block.
  if (*c + kLastWrittenOffset >= blockStart + ppb) return 0;
  MendPage device{}, passwordPage{}, page3{}, page4{};
  if (!CmdReadPage(selected_, ppbByte, *c, device.data()) || !HasUsbcMarker(device, cis::kMarker) ||
      !CmdReadPage(selected_, ppbByte, *c + cis::kPasswordOffset, passwordPage.data()) ||
      !CmdReadPage(selected_, ppbByte, *c + kPage3Offset, page3.data()) ||
      !CmdReadPage(selected_, ppbByte, *c + kPage4Offset, page4.data())) {
    WipePage(passwordPage);
    return 0;
  }
  if (std::memcmp(setting.common.cis.data() + cis::kPasswordMarker, kMendPasswordWaiting, cis::kMarkerSize) == 0) {
    PutUsbcMarker(setting.common.cis, cis::kPasswordMarker);
    std::copy(setting.common.secondField.begin(), setting.common.secondField.end(),
              passwordPage.begin() + password_page::kTransformed);
    std::copy(setting.common.secondField.begin(), setting.common.secondField.end(),
              passwordPage.begin() + password_page::kSecondField);
  }
  // The copy takes the device's zones and capacities; the capacity limit lowers the last bank's.
  std::copy(device.begin() + cis::kZoneBytes, device.begin() + cis::kRunningCapacitiesEnd,
            setting.common.cis.begin() + cis::kZoneBytes);
  uint32_t banks = 0;
  while (banks < cis::kMaxBanks && GetLe32(device.data() + cis::kRunningCapacities + 4 * banks) != 0) ++banks;
  if (banks > 0 && HasUsbcMarker(setting.common.vendor, vendor_page::kLimitMarker)) {
    const size_t lastAt = cis::kLastCapacityBase + 4 * banks;
    const uint32_t limit = GetLe32(setting.common.vendor.data() + vendor_page::kLimit);
    const uint32_t last = GetLe32(setting.common.cis.data() + lastAt);
    if (limit != 0 && limit < last) PutLe32(setting.common.cis.data() + lastAt, limit);
  }
  // The CIS page keeps the spare the controller knows its block by.
  MendPage cisPage = setting.common.cis;
  std::copy(device.begin() + kSectorBytes, device.end(), cisPage.begin() + kSectorBytes);

  // The block's other pages (the banks' maps among them), read before the erase: one that cannot
  // be read stops the write with the block as it was.
  struct Kept {
    uint32_t page;
    MendPage bytes;
  };
  std::vector<Kept> kept;
  for (uint32_t p = blockStart; p < blockStart + ppb; ++p) {
    if (p >= *c && p <= *c + kLastWrittenOffset) continue;
    Kept k{p, {}};
    if (!CmdReadPage(selected_, ppbByte, p, k.bytes.data())) {
      WipePage(passwordPage);
      return 0;
    }
    if (!MendAllErased(k.bytes)) kept.push_back(k);
  }
  const bool ok = CmdEraseBlock(selected_, blockStart) && CmdWritePage(selected_, ppbByte, *c, cisPage.data()) &&
                  CmdWritePage(selected_, ppbByte, *c + cis::kVendorOffset, setting.common.vendor.data()) &&
                  CmdWritePage(selected_, ppbByte, *c + cis::kPasswordOffset, passwordPage.data()) &&
                  CmdWritePage(selected_, ppbByte, *c + kPage3Offset, page3.data()) &&
                  CmdWritePage(selected_, ppbByte, *c + kPage4Offset, page4.data()) &&
                  std::all_of(kept.begin(), kept.end(), [&](const Kept& k) {
                    return CmdWritePage(selected_, ppbByte, k.page, k.bytes.data()) != 0;
                  });
  WipePage(passwordPage);
  return ok ? 1 : 0;
}

void DiskDevice::SetPasswordFields(MendVendorSetting& setting, const uint8_t* newPassword) const {
  using namespace mend_writer;
  uint8_t& flags = setting.common.cis[cis::kLunSecureFlags + Lun()];
  uint8_t* marker = setting.common.cis.data() + cis::kPasswordMarker;
  if (newPassword) {
    flags |= kLunPasswordBits;
    std::copy(std::begin(kMendPasswordWaiting), std::end(kMendPasswordWaiting), marker);
    std::copy_n(newPassword, kPasswordBlock, setting.common.secondField.begin());
    settings::TransformPassword(setting.common.secondField);
  } else {
    flags &= static_cast<uint8_t>(~kLunPasswordBits);
    std::fill_n(marker, cis::kMarkerSize, 0);
  }
}

}  // namespace zql::zqllib
