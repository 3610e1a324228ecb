// Device-change notices of this machine from a udev monitor: USB devices coming and going are
// node changes; the SCSI generic nodes of USB disks coming and going are node changes followed by
// an arrival or a removal.
// The drive letters are not known here (the storage service gives them out when asked), so
// arrivals and removals carry an empty mask.
#pragma once
#include <string_view>
#include <thread>
#include <vector>

#include "platform/device_events.h"

struct udev;
struct udev_monitor;

namespace zql::platform {

class LinuxDeviceEvents : public DeviceEventDispatcher {
 public:
  // Starts the monitor thread; without udev (no permission, no daemon) nothing is ever reported.
  LinuxDeviceEvents();
  ~LinuxDeviceEvents() override;
  LinuxDeviceEvents(const LinuxDeviceEvents&) = delete;
  LinuxDeviceEvents& operator=(const LinuxDeviceEvents&) = delete;

  bool Monitoring() const { return thread_.joinable(); }

 private:
  void Run();

  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  int stopFd_ = -1;
  std::thread thread_;
};

// What one udev event means to the programs, in the order they are told.
std::vector<DeviceEvent> TranslateUevent(std::string_view subsystem, std::string_view devtype,
                                         std::string_view action, std::string_view devpath);

}  // namespace zql::platform
