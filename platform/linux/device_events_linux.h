// Device-change notices of this machine from a udev monitor: USB devices coming and going are
// node changes; the SCSI generic nodes of USB disks coming and going are node changes followed by
// an arrival or a removal.
// The drive letters are not known here (the storage service gives them out when asked), so
// arrivals and removals carry an empty mask.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/device_events.h"

struct udev;
struct udev_monitor;

namespace zql::platform {

// What sysfs shows of the USB devices and the USB disks' SCSI generic nodes at one look.
struct SysfsDeviceLook {
  std::set<std::string> usbDevices;  // 1-2.3, usb1 (no interfaces)
  std::set<std::string> diskNodes;   // sg node and SCSI device of each USB disk that has one
  bool operator==(const SysfsDeviceLook&) const = default;
};
SysfsDeviceLook LookAtSysfs(const std::filesystem::path& sysfsRoot);
// The events that tell the programs what changed between two looks, as udev's would: a node
// change for any USB device come or gone, then a node change and a removal for each disk gone,
// and a node change and an arrival for each disk come.
std::vector<DeviceEvent> ChangesBetween(const SysfsDeviceLook& before, const SysfsDeviceLook& after);

struct LinuxDeviceEventsOptions {
  std::filesystem::path sysfsRoot = "/sys";
  // The udev daemon's control socket, there while a daemon runs: without one no udev event ever
  // comes, and the changes are found by looking at sysfs instead.
  std::filesystem::path udevControl = "/run/udev/control";
  // How often sysfs is looked at when no daemon runs.
  uint32_t sysfsLookMs = 500;
  // Where the backend's own log lines go; standard error when empty.
  std::function<void(const std::string& line)> log;
};

class LinuxDeviceEvents : public DeviceEventDispatcher {
 public:
  // Starts the monitor thread: udev's events while its daemon runs, else a look at sysfs every
  // `sysfsLookMs`, said in the log and by Notice. Nothing is ever reported only when neither can
  // be had.
  LinuxDeviceEvents();
  explicit LinuxDeviceEvents(LinuxDeviceEventsOptions options);
  ~LinuxDeviceEvents() override;
  LinuxDeviceEvents(const LinuxDeviceEvents&) = delete;
  LinuxDeviceEvents& operator=(const LinuxDeviceEvents&) = delete;

  bool Monitoring() const { return thread_.joinable(); }
  bool WatchingSysfs() const { return watchingSysfs_; }
  // For the operator when the changes are not heard from udev; empty when they are.
  std::string Notice() const override { return notice_; }

 private:
  void Run();
  void WatchSysfs(SysfsDeviceLook last);

  const LinuxDeviceEventsOptions options_;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  int stopFd_ = -1;
  bool watchingSysfs_ = false;
  std::string notice_;
  std::thread thread_;
};

// What one udev event means to the programs, in the order they are told.
std::vector<DeviceEvent> TranslateUevent(std::string_view subsystem, std::string_view devtype,
                                         std::string_view action, std::string_view devpath);

}  // namespace zql::platform
