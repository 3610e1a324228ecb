/*
 * Answers DOS-style drive requests against the simulated station and keeps a log of them,
 * alongside a recorder for device broadcasts. A request needs a handle from Open; Call unpacks the
 * registers, lets Run act on the volumes, the media-lock counts or the plug state, then writes the
 * outcome back as carry flag and AX code. Volume locks live in the shared StationVolumes, while
 * media-lock counts belong to this device object and are keyed by drive number, so closing a
 * handle ends the former but leaves the latter.
 */
#include "flashsim/station_vwin32.h"

#include <algorithm>
#include <atomic>

#include "platform/bytes.h"

namespace zql::flashsim {

namespace {

namespace vw = platform::vwin32;

// Every device object numbers its handles from 0x700, so this serial is what keeps the lock owners
// of two objects distinct in the shared volumes.
uint64_t NextVwin32Serial() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

// Drive numbers count from 1 = A.
char LetterOfDrive(uint8_t drive) { return drive >= 1 && drive <= 26 ? static_cast<char>('A' + drive - 1) : 0; }

// Lock owners of this device stand apart from the storage service's handles.
constexpr uint64_t kVwin32OwnerMark = uint64_t{1} << 63;

}  // namespace

// Volumes are looked up through station_, since the parameter has already been moved from; this
// relies on station_ being declared before volumes_.
StationVwin32::StationVwin32(std::shared_ptr<Station> station)
    : station_(std::move(station)), volumes_(StationVolumes::Of(station_)), serial_(NextVwin32Serial()) {}

platform::Handle StationVwin32::Open() {
  std::lock_guard lock(mu_);
  const platform::Handle handle = nextHandle_++;
  handles_[handle] = true;
  return handle;
}

bool StationVwin32::Close(platform::Handle handle) {
  {
    std::lock_guard lock(mu_);
    if (handles_.erase(handle) == 0) return false;
  }
  // The owner value must be built exactly as in Run, or the handle's volume locks would outlive
  // it.
  volumes_->Release(kVwin32OwnerMark | (serial_ << 32) | handle);
  return true;
}

uint32_t StationVwin32::OpenHandles() const {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(handles_.size());
}

bool StationVwin32::Call(platform::Handle handle, uint32_t controlCode, platform::Vwin32Registers& registers,
                         std::span<uint8_t> parameters) {
  {
    std::lock_guard lock(mu_);
    // A refusal here leaves the registers untouched and records nothing.
    if (handles_.count(handle) == 0 || controlCode != vw::kDosIoctl) return false;
  }
  Record record;
  record.ax = static_cast<uint16_t>(GetLe32(&registers[vw::kEax]));
  record.cx = static_cast<uint16_t>(GetLe32(&registers[vw::kEcx]));
  const uint32_t ebx = GetLe32(&registers[vw::kEbx]);
  record.bl = static_cast<uint8_t>(ebx);
  record.bh = static_cast<uint8_t>(ebx >> 8);
  record.dx = static_cast<uint16_t>(GetLe32(&registers[vw::kEdx]));
  // Copied before Run, which may overwrite the second byte with the lock count.
  record.parameters.assign(parameters.begin(), parameters.end());
  const uint16_t error = record.ax == dos_ioctl::kGenericBlock
                             ? Run(record.cx, record.bl, parameters, handle)
                             : dos_ioctl::kErrorInvalidFunction;
  uint32_t flags = GetLe32(&registers[vw::kFlags]);
  if (error != 0) {
    flags |= vw::kCarryFlag;
    // EAX changes only on failure; on success the caller finds its own value there.
    PutLe32(&registers[vw::kEax], error);
  } else {
    flags &= ~vw::kCarryFlag;
  }
  PutLe32(&registers[vw::kFlags], flags);
  record.carry = error != 0;
  record.error = error;
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(record));
  return true;
}

// Returns 0 or a DOS error code. Drive 3 gives letter C; drive 0 or 27 gives no letter and ends as
// an invalid drive. Must be called without mu_, which the media cases take themselves.
uint16_t StationVwin32::Run(uint16_t function, uint8_t drive, std::span<uint8_t> parameters, platform::Handle handle) {
  const char letter = LetterOfDrive(drive);
  const auto disk = letter != 0 ? station_->DiskAtLetter(letter) : std::nullopt;
  if (!disk || !station_->IsPlugged(*disk)) return dos_ioctl::kErrorInvalidDrive;
  const uint64_t owner = kVwin32OwnerMark | (serial_ << 32) | handle;
  switch (function) {
    case dos_ioctl::kLockLogicalVolume:
      return volumes_->Lock(letter, owner) ? 0 : dos_ioctl::kErrorAccessDenied;
    case dos_ioctl::kUnlockLogicalVolume:
      return volumes_->Unlock(letter, owner) ? 0 : dos_ioctl::kErrorNotLocked;
    case dos_ioctl::kLockRemovableMedia: {
      if (parameters.size() < 2) return dos_ioctl::kErrorInvalidFunction;
      std::lock_guard lock(mu_);
      uint32_t& locks = mediaLocks_[drive];
      switch (parameters[0]) {
        case dos_ioctl::kMediaStatus:
          // A stored error of 0 counts as none, and a failing status call leaves the parameter
          // block unchanged.
          if (auto it = statusErrors_.find(drive); it != statusErrors_.end() && it->second != 0) return it->second;
          break;
        case dos_ioctl::kMediaLock:
          ++locks;
          break;
        case dos_ioctl::kMediaUnlock:
          if (locks == 0) return dos_ioctl::kErrorNotLocked;
          --locks;
          break;
        default:
          return dos_ioctl::kErrorInvalidFunction;
      }
      // The answer is one byte: 300 locks report as 255, while the stored count stays 300.
      parameters[1] = static_cast<uint8_t>(std::min<uint32_t>(locks, 0xFF));
      return 0;
    }
    case dos_ioctl::kEjectMedia: {
      {
        std::lock_guard lock(mu_);
        if (mediaLocks_[drive] != 0) return dos_ioctl::kErrorLockedInDrive;
      }
      station_->Unplug(*disk);
      return 0;
    }
    default:
      return dos_ioctl::kErrorInvalidFunction;
  }
}

std::vector<StationVwin32::Record> StationVwin32::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void StationVwin32::SetMediaLocks(uint8_t drive, uint32_t count) {
  std::lock_guard lock(mu_);
  mediaLocks_[drive] = count;
}

void StationVwin32::SetStatusError(uint8_t drive, uint16_t error) {
  std::lock_guard lock(mu_);
  statusErrors_[drive] = error;
}

// Recorded before the failure check, so Sent also lists broadcasts that were answered with false.
bool StationBroadcasts::Broadcast(uint32_t event, uint32_t flags, std::span<const uint8_t> record) {
  std::lock_guard lock(mu_);
  sent_.push_back(Record{event, flags, std::vector<uint8_t>(record.begin(), record.end())});
  return std::find(failing_.begin(), failing_.end(), event) == failing_.end();
}

std::vector<StationBroadcasts::Record> StationBroadcasts::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void StationBroadcasts::FailEvent(uint32_t event) {
  std::lock_guard lock(mu_);
  failing_.push_back(event);
}

}  // namespace zql::flashsim
