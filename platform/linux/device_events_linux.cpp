#include "platform/linux/device_events_linux.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "platform/linux/sysfs_disks.h"
#include "platform/text_format.h"

namespace zql::platform {

namespace {

constexpr const char* kUdevEvents = "udev";
constexpr const char* kUsbSubsystem = "usb";
constexpr const char* kUsbDeviceType = "usb_device";
// A USB disk is ready for the programs when its SCSI generic node is: the block device's "add"
// can come before the sg node exists, and udev reports the node only once its rules (the
// production group's access) are applied.
constexpr const char* kScsiGenericSubsystem = "scsi_generic";
constexpr std::string_view kAdd = "add";
constexpr std::string_view kRemove = "remove";
// A device path that runs through a USB bus: ".../usb1/1-2/..."
constexpr std::string_view kUsbBusInPath = "/usb";
constexpr const char* kUsbDevicesFolder = "bus/usb/devices";

std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

std::vector<DeviceEvent> TranslateUevent(std::string_view subsystem, std::string_view devtype,
                                         std::string_view action, std::string_view devpath) {
  const bool add = action == kAdd;
  const bool remove = action == kRemove;
  if (!add && !remove) return {};
  if (subsystem == kUsbSubsystem && devtype == kUsbDeviceType) return {{DeviceEventKind::NodeChange, 0}};
  if (subsystem == kScsiGenericSubsystem && devpath.find(kUsbBusInPath) != std::string_view::npos) {
    return {{DeviceEventKind::NodeChange, 0}, {add ? DeviceEventKind::Arrival : DeviceEventKind::RemoveComplete, 0}};
  }
  return {};
}

SysfsDeviceLook LookAtSysfs(const std::filesystem::path& sysfsRoot) {
  namespace fs = std::filesystem;
  SysfsDeviceLook look;
  std::error_code ec;
  for (fs::directory_iterator it(sysfsRoot / kUsbDevicesFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // 1-2:1.0 is an interface of device 1-2, not a device.
    if (name.find(':') == std::string::npos) look.usbDevices.insert(name);
  }
  for (const auto& disk : linux_disks::FindUsbDisks(sysfsRoot)) {
    // The SCSI device is new at every plug: a disk pulled and plugged again between two looks is
    // a removal and an arrival, even with the same sg name.
    if (!disk.sgName.empty()) look.diskNodes.insert(disk.sgName + ' ' + disk.scsiName);
  }
  return look;
}

std::vector<DeviceEvent> ChangesBetween(const SysfsDeviceLook& before, const SysfsDeviceLook& after) {
  std::vector<DeviceEvent> events;
  if (before.usbDevices != after.usbDevices) events.push_back({DeviceEventKind::NodeChange, 0});
  std::vector<std::string> gone;
  std::vector<std::string> come;
  std::set_difference(before.diskNodes.begin(), before.diskNodes.end(), after.diskNodes.begin(),
                      after.diskNodes.end(), std::back_inserter(gone));
  std::set_difference(after.diskNodes.begin(), after.diskNodes.end(), before.diskNodes.begin(),
                      before.diskNodes.end(), std::back_inserter(come));
  for (size_t i = 0; i < gone.size(); ++i) {
    events.push_back({DeviceEventKind::NodeChange, 0});
    events.push_back({DeviceEventKind::RemoveComplete, 0});
  }
  for (size_t i = 0; i < come.size(); ++i) {
    events.push_back({DeviceEventKind::NodeChange, 0});
    events.push_back({DeviceEventKind::Arrival, 0});
  }
  return events;
}

LinuxDeviceEvents::LinuxDeviceEvents() : LinuxDeviceEvents(LinuxDeviceEventsOptions{}) {}

LinuxDeviceEvents::LinuxDeviceEvents(LinuxDeviceEventsOptions options) : options_(std::move(options)) {
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return;
  std::error_code ec;
  // A monitor opens without a daemon too, but then hears nothing: the daemon's socket decides.
  const bool daemon = std::filesystem::exists(options_.udevControl, ec);
  if (daemon) {
    udev_ = udev_new();
    if (udev_ != nullptr) monitor_ = udev_monitor_new_from_netlink(udev_, kUdevEvents);
    if (monitor_ != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, kUsbSubsystem, kUsbDeviceType) >= 0 &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, kScsiGenericSubsystem, nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor_) >= 0) {
      thread_ = std::thread([this] { Run(); });
      return;
    }
  }
  watchingSysfs_ = true;
  notice_ = FormatText(
      "%s: device changes are found by looking at %s every %u ms (disks are noticed later; a udev daemon "
      "applies the production group's access to new disks)",
      {daemon ? std::string("The udev monitor cannot be opened")
               : FormatText("No udev daemon runs (%s is missing)", {options_.udevControl.string()}),
       options_.sysfsRoot.string(), options_.sysfsLookMs});
  if (options_.log) {
    options_.log(notice_);
  } else {
    std::fprintf(stderr, "%s\n", notice_.c_str());
  }
  // The first look before the constructor returns: whatever changes after it is told.
  thread_ = std::thread([this, first = LookAtSysfs(options_.sysfsRoot)]() mutable { WatchSysfs(std::move(first)); });
}

void LinuxDeviceEvents::WatchSysfs(SysfsDeviceLook last) {
  pollfd stop = {stopFd_, POLLIN, 0};
  const int waitMs = static_cast<int>(std::min<uint32_t>(options_.sysfsLookMs, INT32_MAX));
  while (true) {
    const int ready = poll(&stop, 1, waitMs);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) return;
    SysfsDeviceLook now = LookAtSysfs(options_.sysfsRoot);
    for (const DeviceEvent& event : ChangesBetween(last, now)) Emit(event);
    last = std::move(now);
  }
}

LinuxDeviceEvents::~LinuxDeviceEvents() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t written = write(stopFd_, &one, sizeof one);
    (void)written;  // an eventfd counter takes the write unless it is about to overflow
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

void LinuxDeviceEvents::Run() {
  pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    struct udev_device* device = udev_monitor_receive_device(monitor_);
    if (device == nullptr) continue;
    for (const DeviceEvent& event :
         TranslateUevent(Text(udev_device_get_subsystem(device)), Text(udev_device_get_devtype(device)),
                         Text(udev_device_get_action(device)), Text(udev_device_get_devpath(device)))) {
      Emit(event);
    }
    udev_device_unref(device);
  }
}

}  // namespace zql::platform
