// DiskDevice: a handle on one selected disk of the older family for the time of one task. It
// opens the library (counted), takes the scan's ids, selects one and reads its firmware version;
// the firmware version then decides which command each query uses, or whether it answers
// without one.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zqllib/device_library.h"
#include "zqllib/vendor_setting.h"

namespace zql::zqllib {

struct MendVendorSetting;

// Construction results.
namespace device_status {
constexpr int kSelected = 0;
constexpr int kNoDevice = 9;
constexpr int kOutOfMemory = 13;
constexpr int kHelperUnavailable = 14;
constexpr int kOldHelperStuck = 15;
constexpr int kOpenFailed = -1;
}  // namespace device_status
int OpenResultToStatus(uint32_t openResult);

constexpr uint8_t kNoSelection = 255;
// The version a disk is taken for when FF 02 fails: the oldest, answered without commands.
constexpr uint8_t kFallbackFirmware = 4;

// Status flags byte.
namespace status_flag {
constexpr uint8_t kBusy = 0x02;
constexpr uint8_t kPasswordSet = 0x04;
constexpr uint8_t kWriteProtect = 0x08;
constexpr uint8_t kLockedUpTo20 = 0x10;
constexpr uint8_t kLockedFrom21 = 0x40;
// The status word's high-byte lock marks.
constexpr uint16_t kWordLockedUpTo20 = 0x1000;
constexpr uint16_t kWordLockedFrom21 = 0x4000;
// What a disk without status flags reads as.
constexpr uint8_t kNoFlags = 0x01;
}  // namespace status_flag

// The firmware generations' thresholds, named once.
namespace firmware {
constexpr bool HasStatusFlags(uint8_t v) { return v > 4; }
constexpr bool KeepsSecureRecord(uint8_t v) { return v == 5; }  // FF 03
constexpr bool HasRetryCounter(uint8_t v) { return v > 5; }
constexpr bool RechecksAfterUnlock(uint8_t v) { return v > 17; }
constexpr bool PreparesFlashAccess(uint8_t v) { return v >= 18; }
constexpr bool LocksWithBit10(uint8_t v) { return v <= 20; }
constexpr bool ReadsLunFlags(uint8_t v) { return v > 21; }  // FF 18, password in the secure page
constexpr bool KeepsFieldsInVendorSetting(uint8_t v) { return v > 33; }
}  // namespace firmware

// The one locked test for every generation: the status word's low byte carries the flags, the
// high byte the lock marks.
bool IsLocked(uint8_t firmwareVersion, uint16_t statusWord);

class DiskDevice {
 public:
  DiskDevice(uint8_t index, LogCallback log = nullptr);
  ~DiskDevice();
  DiskDevice(const DiskDevice&) = delete;
  DiskDevice& operator=(const DiskDevice&) = delete;

  int GetOpenStatus() const { return status_; }
  uint8_t SelectedId() const { return selected_; }
  uint8_t FirmwareVersion() const { return firmware_; }
  bool HasSelectedDevice() const;
  uint8_t ReadSenseStatus() const;

  // 0 when FF 02 fails.
  uint8_t ReadFirmwareVersion() const;
  uint32_t GetCapacity() const;
  // Inquiry vendor (8) and product (16).
  int GetVendorProduct(std::span<uint8_t, 24> out) const;
  int IsUnitReady() const;
  int LoadMedia() const;
  int GetStatusFlags(uint8_t* flags) const;
  int SetStatusFlags(uint8_t flags) const;
  int GetStatusWord(uint16_t* word) const;
  // 1 = protected.
  int IsWriteProtected() const;
  int ReadSecureFlags(uint8_t* flags) const;
  int HasPasswordFeature() const;
  // Both 255 where the firmware keeps no counter.
  int GetRetryCounter(uint8_t* left, uint8_t* used) const;
  // 1 idle, 0 busy or failed.
  int IsDeviceIdle() const;
  // The customer code the vendor pages carry (little-endian): by the controller's CIS page, else
  // by the block search.
  int ReadCustomerCode(uint32_t* code) const;
  // Waits while the disk of `drive` ("X:") shows itself busy, up to 25 rounds of 200 ms; a
  // letter 0 or '?' waits for nothing.
  void WaitUntilReady(const char* drive) const;
  // The letter the system gave the disk's volume: "X:" and 1, else "?:" and 0.
  int FindDriveLetter(std::string* drive) const;

  // The CIS and vendor pages: by the CIS page address the controller gives (C3), or by the
  // block search.
  enum class CisSearch { ByController = 0, ByBlockSearch = 1 };
  int ReadVendorSetting(VendorSetting& setting, CisSearch mode = CisSearch::ByController) const;
  // Writes the copy back into the CIS block (and the secure page from firmware 34): every page
  // of the block it does not rewrite is read before anything is erased, the CIS page last.
  int WriteVendorSetting(VendorSetting& setting, bool sendC4, bool rewriteCopyBlock) const;
  // Page n of the CIS block's run (0 CIS, 1 vendor, 2 password, 3 hint), its 512 data bytes.
  int ReadVendorPage(uint32_t n, std::span<uint8_t, kSectorBytes> out) const;
  // The block of bank 0 (blocks 255..511) whose first page's spare begins "USBC" 0 0: its CIS
  // page number, or -1. The pages asked for are read; the CIS copy's spare marker erased.
  int32_t FindCisPage(const hlpdr::FlashCodeRow& row, std::array<uint8_t, kPageBytes>* cis,
                      std::array<uint8_t, kPageBytes>* vendor, std::vector<std::array<uint8_t, kPageBytes>>* further) const;
  // Rewrites that block (or, without one, a wholly erased block of the search range) with the
  // CIS and vendor pages; its other pages are kept. The page number, or -1.
  int32_t WriteCisBlock(const hlpdr::FlashCodeRow& row, std::array<uint8_t, kPageBytes>& cis,
                        const std::array<uint8_t, kPageBytes>& vendor) const;

  // Password protocol. Passwords are 20 bytes as typed (space-padded), hints 64 bytes.
  int UnlockDisk(std::span<const uint8_t, kPasswordBlock> password, bool recheck, uint8_t mode) const;
  void LockDisk(bool onlyLockedBit) const;
  // No new password clears it; lunSelect 255 = the selected id's LUN.
  int SetPassword(const uint8_t* oldPassword, const uint8_t* newPassword, const uint8_t* hint, uint8_t lunSelect) const;
  int ReadHint(std::span<uint8_t, kHintBytes> out) const;
  void SetPasswordFields(VendorSetting& setting, const uint8_t* oldPassword, const uint8_t* newPassword,
                         const uint8_t* hint, uint8_t lunSelect) const;

  // The repair build's own versions, on its one generation: the CIS, vendor, password pages and
  // the copies of pages c + 3 and c + 4, the CIS page written first; the password fields of the
  // selected id's LUN in the CIS page's flag byte and marker, no hint.
  int ReadVendorSetting(MendVendorSetting& setting) const;
  int WriteVendorSetting(MendVendorSetting& setting, bool sendC4) const;
  void SetPasswordFields(MendVendorSetting& setting, const uint8_t* newPassword) const;

 private:
  uint8_t Lun() const;
  int PrepareFlashAccess() const;
  int ReadyWithRetry() const;
  std::optional<hlpdr::FlashCodeRow> FlashRow() const;
  // C3: none when it fails or names no page.
  std::optional<uint32_t> CisPageAddress() const;
  // FF 17: none when it fails or names no page.
  std::optional<uint32_t> SecurePageAddress() const;
  int WriteVendorPages(VendorSetting& setting, bool rewriteCopyBlock) const;
  int WriteMendPages(MendVendorSetting& setting) const;
  int SetSecurePagePassword(const uint8_t* newPassword, const uint8_t* hint, uint8_t lun) const;

  uint8_t count_ = 0;
  std::array<uint8_t, kMaxSlots> ids_{};
  int status_ = device_status::kOpenFailed;
  uint8_t selected_ = kNoSelection;
  uint8_t firmware_ = kFallbackFirmware;
};

}  // namespace zql::zqllib
