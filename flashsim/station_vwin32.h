// The station's "\\.\vwin32" device and its device broadcasts, for the 95/98/Me class: the DOS
// device calls on a drive (lock and unlock of the logical volume on the station's volumes, the
// removable media's lock count, eject), each recorded with its registers for the tests; and the
// WM_DEVICECHANGE broadcasts, recorded.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "flashsim/station.h"
#include "flashsim/station_volumes.h"
#include "platform/vwin32.h"

namespace zql::flashsim {

namespace dos_ioctl {
constexpr uint16_t kGenericBlock = 0x440D;
constexpr uint16_t kLockLogicalVolume = 0x084A;
constexpr uint16_t kUnlockLogicalVolume = 0x086A;
constexpr uint16_t kLockRemovableMedia = 0x0848;
constexpr uint16_t kEjectMedia = 0x0849;
// The media-lock call's parameter block: operation, lock count.
constexpr uint8_t kMediaLock = 0;
constexpr uint8_t kMediaUnlock = 1;
constexpr uint8_t kMediaStatus = 2;
constexpr uint16_t kErrorInvalidFunction = 0x01;
constexpr uint16_t kErrorAccessDenied = 0x05;
constexpr uint16_t kErrorInvalidDrive = 0x0F;
constexpr uint16_t kErrorNotLocked = 0xB0;
constexpr uint16_t kErrorLockedInDrive = 0xB1;
}  // namespace dos_ioctl

class StationVwin32 : public platform::Vwin32Service {
 public:
  explicit StationVwin32(std::shared_ptr<Station> station);

  platform::Handle Open() override;
  bool Close(platform::Handle handle) override;
  bool Call(platform::Handle handle, uint32_t controlCode, platform::Vwin32Registers& registers,
            std::span<uint8_t> parameters) override;

  struct Record {
    uint16_t ax = 0, cx = 0;
    uint8_t bl = 0, bh = 0;
    uint16_t dx = 0;
    std::vector<uint8_t> parameters;  // as sent
    bool carry = false;               // as answered
    uint16_t error = 0;               // AX answered with the carry
  };
  std::vector<Record> Calls() const;
  uint32_t OpenHandles() const;
  // The media locks a drive (1 = A) holds; the status call answers them.
  void SetMediaLocks(uint8_t drive, uint32_t count);
  // The media-lock status call of the drive fails with `error` (0: answers).
  void SetStatusError(uint8_t drive, uint16_t error);

 private:
  uint16_t Run(uint16_t function, uint8_t drive, std::span<uint8_t> parameters, platform::Handle handle);

  std::shared_ptr<Station> station_;
  std::shared_ptr<StationVolumes> volumes_;
  uint64_t serial_;
  mutable std::mutex mu_;
  std::vector<Record> calls_;
  std::map<platform::Handle, bool> handles_;
  platform::Handle nextHandle_ = 0x700;
  std::map<uint8_t, uint32_t> mediaLocks_;
  std::map<uint8_t, uint16_t> statusErrors_;
};

class StationBroadcasts : public platform::DeviceBroadcastService {
 public:
  struct Record {
    uint32_t event = 0, flags = 0;
    std::vector<uint8_t> record;
  };
  bool Broadcast(uint32_t event, uint32_t flags, std::span<const uint8_t> record) override;
  std::vector<Record> Sent() const;
  // Broadcasts of this event fail from now on.
  void FailEvent(uint32_t event);

 private:
  mutable std::mutex mu_;
  std::vector<Record> sent_;
  std::vector<uint32_t> failing_;
};

}  // namespace zql::flashsim
