/*
 * Answers the maker driver's calls for the station's plugged disks. A caller enumerates the
 * interface class by index, turns an index into a path, opens the path to a handle and sends
 * control codes on it. Control translates each code into a command block, and Run hands that to
 * the Station with the disk and connection recorded at the opening. The mutex guards the handle
 * table and the next handle value, but is not held while a command runs.
 */
#include "flashsim/station_maker_driver.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/ini_file.h"

namespace zql::flashsim {

namespace {

namespace mdrv = platform::maker_driver;
using platform::Handle;
using platform::kInvalidHandle;

// Handles of their own range, so that a storage handle is never taken for one.
constexpr Handle kMdFirstDriverHandle = 0x40000;
constexpr Handle kMdDriverHandleStep = 4;
constexpr uint32_t kMdDriverTimeoutMs = 4000;
constexpr std::string_view kMdPathPrefix = "\\\\?\\usb#zqlstor#";
// These are the two values of the direction field in a kScsiCommand header. Control refuses any
// other value unless the length is zero, when the field is not looked at.
constexpr uint32_t kMdDirectionIn = 2;
constexpr uint32_t kMdDirectionOut = 4;
constexpr uint8_t kMdRequestSense = 0x03;
constexpr uint8_t kMdSenseLength = 18;
constexpr size_t kMdSenseKeyByte = 2;
constexpr uint8_t kMdSenseKeyMask = 0x0F;
constexpr uint8_t kMdVendor = 0xFF;
constexpr uint8_t kMdReadTag = 0x13;
constexpr uint8_t kMdWriteTag = 0x14;

}  // namespace

StationMakerDriver::StationMakerDriver(std::shared_ptr<Station> station)
    : station_(std::move(station)), nextHandle_(kMdFirstDriverHandle) {}

// Counts only plugged disks, after letting replugs that are due take place. With disks 0, 1 and 2
// and disk 1 unplugged, index 1 gives disk 2.
std::optional<size_t> StationMakerDriver::PluggedDisk(uint32_t index) const {
  station_->ReplugDue();
  uint32_t seen = 0;
  for (size_t disk = 0; disk < station_->DiskCount(); ++disk) {
    if (!station_->IsPlugged(disk)) continue;
    if (seen++ == index) return disk;
  }
  return std::nullopt;
}

uint32_t StationMakerDriver::EnumerateInterface(std::string_view interfaceClass, uint32_t index) {
  if (!station_->config().makerDriver || !platform::EqualsNoCase(interfaceClass, platform::kMakerDriverInterfaceClass)) {
    return platform::kErrorNoMoreItems;
  }
  return PluggedDisk(index) ? platform::kEnumSuccess : platform::kErrorNoMoreItems;
}

std::optional<std::string> StationMakerDriver::InterfacePath(std::string_view interfaceClass, uint32_t index) {
  if (EnumerateInterface(interfaceClass, index) != platform::kEnumSuccess) return std::nullopt;
  // The path ends in the station's disk number, not in the enumeration index, so it still names
  // the same disk after an earlier one is unplugged and the indexes shift.
  return std::string(kMdPathPrefix) + std::to_string(*PluggedDisk(index));
}

Handle StationMakerDriver::Open(std::string_view devicePath) {
  if (!station_->config().makerDriver || !devicePath.starts_with(kMdPathPrefix)) return kInvalidHandle;
  std::string_view number = devicePath.substr(kMdPathPrefix.size());
  size_t disk = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), disk);
  // The whole rest of the path must be one decimal number: an empty rest, trailing characters or
  // an overflowing number give no handle, nor does a disk that is out of range or unplugged.
  if (error != std::errc() || end != number.data() + number.size() || disk >= station_->DiskCount() ||
      !station_->IsPlugged(disk)) {
    return kInvalidHandle;
  }
  std::lock_guard lock(mu_);
  Handle handle = nextHandle_;
  // The value handed out was found free by the previous call, and this loop looks for the next
  // free one. Handles run 0x40000, 0x40004 and so on; after a wrap the loop climbs back into the
  // range and passes over the invalid value and handles still open.
  do {
    nextHandle_ += kMdDriverHandleStep;
  } while (nextHandle_ < kMdFirstDriverHandle || nextHandle_ == kInvalidHandle || handles_.count(nextHandle_) != 0);
  // The connection number is taken now and goes with each later command, which ties the handle to
  // this plugging of the disk.
  handles_[handle] = OpenDevice{disk, station_->Connection(disk)};
  return handle;
}

bool StationMakerDriver::Close(Handle handle) {
  std::lock_guard lock(mu_);
  return handles_.erase(handle) != 0;
}

// True only when the command completed with good status. A command that never completes costs the
// caller the full 4000 ms on the clock before it fails; one the station gives no result for fails
// at once.
bool StationMakerDriver::Run(const OpenDevice& device, std::span<const uint8_t> cdb, DataDirection direction,
                             uint8_t* data, uint32_t length) {
  auto result = station_->Execute(device.disk, device.connection, cdb, direction, data, length);
  if (!result) return false;
  if (!result->completed) {
    platform::GetClock().SleepMs(kMdDriverTimeoutMs);
    return false;
  }
  return result->status == kStatusGood;
}

bool StationMakerDriver::Control(Handle handle, uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out,
                                 uint32_t outSize, uint32_t* returned) {
  // Cleared first, so that each failure below reports zero bytes.
  if (returned) *returned = 0;
  OpenDevice device;
  {
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return false;
    // Copied so that the lock can be dropped before the command: a hanging one would otherwise
    // block Open and Close for its whole time-out.
    device = it->second;
  }
  switch (code) {
    case mdrv::kScsiCommand: {
      if (in == nullptr || inSize < mdrv::kHeaderSize) return false;
      const uint32_t direction = GetLe32(in + mdrv::kDirection);
      const uint32_t length = GetLe32(in + mdrv::kLength);
      std::span<const uint8_t> cdb(in + mdrv::kCdb, mdrv::kCdbLength);
      if (length == 0) return Run(device, cdb, DataDirection::None, nullptr, 0);
      if (direction == kMdDirectionOut) {
        // Added in 64 bits, because a length near 0xFFFFFFFF would wrap in 32 bits and pass the
        // test. The data follows the header directly, and is copied since Run takes a writable
        // pointer.
        if (uint64_t{mdrv::kHeaderSize} + length > inSize) return false;
        std::vector<uint8_t> data(in + mdrv::kHeaderSize, in + mdrv::kHeaderSize + length);
        return Run(device, cdb, DataDirection::Out, data.data(), length);
      }
      if (direction != kMdDirectionIn || out == nullptr || outSize < length) return false;
      if (!Run(device, cdb, DataDirection::In, out, length)) return false;
      if (returned) *returned = length;
      return true;
    }
    case mdrv::kRequestSense: {
      if (out == nullptr || outSize < 1) return false;
      std::array<uint8_t, 6> cdb{kMdRequestSense, 0, 0, 0, kMdSenseLength, 0};
      std::array<uint8_t, kMdSenseLength> sense{};
      if (!Run(device, cdb, DataDirection::In, sense.data(), kMdSenseLength)) return false;
      // The caller gets only the sense key, the low four bits of byte 2; the flag bits above are
      // cut off, so 0x25 becomes 0x05.
      out[0] = sense[kMdSenseKeyByte] & kMdSenseKeyMask;
      if (returned) *returned = 1;
      return true;
    }
    case mdrv::kWriteTag: {
      if (in == nullptr || inSize < 1) return false;
      // The tag travels in the third byte of the command block itself, so there is no data phase;
      // the remaining bytes are zero.
      std::array<uint8_t, mdrv::kCdbLength> cdb{kMdVendor, kMdWriteTag, in[0]};
      return Run(device, cdb, DataDirection::None, nullptr, 0);
    }
    case mdrv::kReadTag: {
      if (out == nullptr || outSize < 1) return false;
      std::array<uint8_t, mdrv::kCdbLength> cdb{kMdVendor, kMdReadTag};
      if (!Run(device, cdb, DataDirection::In, out, 1)) return false;
      if (returned) *returned = 1;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zql::flashsim
