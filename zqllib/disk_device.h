// DiskDevice: a handle on one selected disk of the older family for the time of one task. It
// opens the library (counted), takes the scan's ids, selects one and reads its firmware version;
// the firmware version then decides which command each query uses, or whether it answers
// without one.
#pragma once
#include <array>
#include <cstdint>
#include <span>

#include "zqllib/device_library.h"
#include "zqllib/vendor_setting.h"

namespace zql::zqllib {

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
  // The CIS and vendor pages by the CIS page address the controller gives (C3).
  int ReadVendorSetting(VendorSetting& setting) const;

 private:
  uint8_t Lun() const;
  int PrepareFlashAccess() const;
  int ReadyWithRetry() const;

  uint8_t count_ = 0;
  std::array<uint8_t, kMaxSlots> ids_{};
  int status_ = device_status::kOpenFailed;
  uint8_t selected_ = kNoSelection;
  uint8_t firmware_ = kFallbackFirmware;
};

}  // namespace zql::zqllib
