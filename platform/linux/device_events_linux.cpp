#include "platform/linux/device_events_linux.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

LinuxDeviceEvents::LinuxDeviceEvents() {
  udev_ = udev_new();
  if (udev_ == nullptr) return;
  monitor_ = udev_monitor_new_from_netlink(udev_, kUdevEvents);
  if (monitor_ == nullptr) return;
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor_, kUsbSubsystem, kUsbDeviceType) < 0 ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, kScsiGenericSubsystem, nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    return;
  }
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return;
  thread_ = std::thread([this] { Run(); });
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
