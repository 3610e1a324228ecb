/*
 * Answers questions about the USB tree from sysfs directories, and fetches port status and
 * descriptors with control transfers on usbfs nodes. Names tie the two together: a hub name and
 * port number give a child's port path, which is its sysfs directory, and the bus and device
 * numbers read there give its node. Port queries pass through HubNode, which verifies the hub and
 * supplies the port range, before any transfer is sent. No results are cached, so every call sees
 * the tree as it is at that moment, and a device may vanish between two reads.
 */
#include "platform/linux/usb_topology_linux.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "platform/bytes.h"

#include "platform/text_format.h"

namespace zql::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDevicesFolder = "bus/usb/devices";
// Compared as text, in the two-digit hexadecimal form sysfs prints for bDeviceClass.
constexpr std::string_view kHubClass = "09";
constexpr std::string_view kUsbfsFolder = "bus/usb";

// Standard requests: GET_DESCRIPTOR to a device; GET_STATUS to a hub's port (class request,
// other recipient), whose answer's first word holds the connection bit.
constexpr uint8_t kRequestTypeDeviceIn = 0x80;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestTypePortIn = 0xA3;
constexpr uint8_t kRequestGetStatus = 0x00;
constexpr size_t kPortStatusBytes = 4;
constexpr uint16_t kPortConnectionBit = 0x0001;
constexpr unsigned kControlTimeoutMs = 1000;
// Bus and device numbers of usbfs node names.
constexpr uint32_t kMaxUsbfsNumber = 999;

// A missing or unreadable attribute comes back as an empty string, the same as a blank one.
std::string ReadAttribute(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  line.erase(std::find_if_not(line.rbegin(), line.rend(), blank).base(), line.end());
  line.erase(line.begin(), std::find_if_not(line.begin(), line.end(), blank));
  return line;
}

bool IsHubDevice(const fs::path& device) { return ReadAttribute(device / "bDeviceClass") == kHubClass; }

std::string Description(const fs::path& device) {
  std::string product = ReadAttribute(device / "product");
  if (!product.empty()) return product;
  return FormatText("USB device %s:%s", {ReadAttribute(device / "idVendor"), ReadAttribute(device / "idProduct")});
}

}  // namespace

std::optional<size_t> UsbfsControlTransfer(const fs::path& node, const UsbControlSetup& setup,
                                           std::span<uint8_t> data) {
  // The kernel copies up to wLength bytes to or from the buffer, so a length beyond it must be
  // refused before the call.
  if (setup.length > data.size()) return std::nullopt;
  // usbfs refuses control transfers on a descriptor that is not open for writing, even when the
  // transfer only reads.
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  usbdevfs_ctrltransfer transfer{};
  transfer.bRequestType = setup.requestType;
  transfer.bRequest = setup.request;
  transfer.wValue = setup.value;
  transfer.wIndex = setup.index;
  transfer.wLength = setup.length;
  transfer.timeout = kControlTimeoutMs;
  transfer.data = data.data();
  // A successful ioctl returns the number of bytes transferred in the data stage, which can be
  // fewer than wLength.
  const int done = ::ioctl(fd, USBDEVFS_CONTROL, &transfer);
  ::close(fd);
  if (done < 0) return std::nullopt;
  return static_cast<size_t>(done);
}

LinuxUsbTopology::LinuxUsbTopology(fs::path sysfsRoot, PortPathOfLetterFn portPathOfLetter, fs::path devRoot,
                                   UsbControlFn control)
    : devices_(std::move(sysfsRoot) / kDevicesFolder),
      portPathOfLetter_(std::move(portPathOfLetter)),
      devRoot_(std::move(devRoot)),
      control_(std::move(control)) {}

fs::path LinuxUsbTopology::Node(std::string_view name) const {
  const fs::path device = Device(name);
  auto bus = TopologyNumber(ReadAttribute(device / "busnum"));
  auto number = TopologyNumber(ReadAttribute(device / "devnum"));
  // Zero or anything above three digits is rejected before formatting. Bus 1 with device 12 gives
  // bus/usb/001/012 under devRoot_. The device number changes on a replug, so the node has to be
  // worked out for each transfer.
  if (!bus || !number || *bus == 0 || *number == 0 || *bus > kMaxUsbfsNumber || *number > kMaxUsbfsNumber) return {};
  return devRoot_ / kUsbfsFolder / FormatText("%03u", {*bus}) / FormatText("%03u", {*number});
}

std::optional<size_t> LinuxUsbTopology::Control(std::string_view device, UsbControlSetup setup,
                                                std::span<uint8_t> data) {
  if (!control_) return std::nullopt;
  const fs::path node = Node(device);
  if (node.empty()) return std::nullopt;
  // Shortening the request keeps it within the buffer: a length of 255 with 64 bytes of room
  // becomes 64. The cast cannot lose bits, because the result is no larger than the original
  // 16-bit length.
  setup.length = static_cast<uint16_t>(std::min<size_t>(setup.length, data.size()));
  auto done = control_(node, setup, data.first(setup.length));
  if (!done) return std::nullopt;
  // The count is capped because control_ is supplied from outside and callers use the result as a
  // length within `data`.
  return std::min<size_t>(*done, setup.length);
}

fs::path LinuxUsbTopology::Device(std::string_view name) const { return devices_ / std::string(name); }

std::vector<std::string> LinuxUsbTopology::HostControllers() {
  // Sorting on the number rather than the name puts usb2 before usb10.
  std::vector<std::pair<uint32_t, std::string>> buses;
  std::error_code ec;
  for (fs::directory_iterator it(devices_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto bus = RootHubBus(name)) buses.emplace_back(*bus, std::move(name));
  }
  std::sort(buses.begin(), buses.end());
  std::vector<std::string> names;
  for (auto& [bus, name] : buses) names.push_back(std::move(name));
  return names;
}

std::optional<std::string> LinuxUsbTopology::RootHubName(std::string_view controller) {
  // Each bus is served by one controller and has one root hub, and sysfs names both by the bus.
  std::error_code ec;
  if (!RootHubBus(controller) || !fs::is_directory(Device(controller), ec)) return std::nullopt;
  return std::string(controller);
}

std::optional<UsbHubNode> LinuxUsbTopology::HubNode(std::string_view hubName) {
  // The name must parse as a root hub or a port path before it is used as a directory name.
  if (!RootHubBus(hubName) && !ParentHubPort(hubName)) return std::nullopt;
  const fs::path hub = Device(hubName);
  std::error_code ec;
  if (!fs::is_directory(hub, ec) || !IsHubDevice(hub)) return std::nullopt;
  auto ports = TopologyNumber(ReadAttribute(hub / "maxchild"));
  if (!ports) return std::nullopt;
  return UsbHubNode{*ports};
}

std::optional<UsbPortConnection> LinuxUsbTopology::PortConnection(std::string_view hubName, uint32_t port) {
  auto node = HubNode(hubName);
  // Ports count from 1. nullopt means there is no such hub or port, while an existing port without
  // a device returns a connection that is not marked connected.
  if (!node || port == 0 || port > node->portCount) return std::nullopt;
  const std::string child = ChildPortPath(hubName, port);
  const fs::path device = Device(child);
  UsbPortConnection c;
  std::error_code ec;
  if (!fs::is_directory(device, ec)) return c;
  c.connected = true;
  c.description = Description(device);
  c.isHub = IsHubDevice(device);
  if (c.isHub) c.childHubName = child;
  return c;
}

std::optional<uint32_t> LinuxUsbTopology::PortConnectionStatus(std::string_view hubName, uint32_t port) {
  auto connection = PortConnection(hubName, port);
  if (!connection) return std::nullopt;
  // A device listed in sysfs settles the answer, so the hub is asked only about ports where the
  // kernel lists nothing.
  if (connection->connected) return kUsbPortConnected;
  // The port travels in the 16-bit index field, and the cast below would wrap a larger number onto
  // another port.
  if (port > UINT16_MAX) return kUsbPortEmpty;
  uint8_t status[kPortStatusBytes] = {};
  UsbControlSetup setup{kRequestTypePortIn, kRequestGetStatus, 0, static_cast<uint16_t>(port), kPortStatusBytes};
  auto done = Control(hubName, setup, status);
  // Status bytes 01 01 00 00 read as 0x0101, whose low bit is set: something is attached although
  // sysfs has no device for it. A failed or short transfer falls through to empty.
  if (done && *done == kPortStatusBytes && (GetLe16(status) & kPortConnectionBit) != 0) {
    return kUsbPortEnumerationFailed;
  }
  return kUsbPortEmpty;
}

std::optional<size_t> LinuxUsbTopology::PortDescriptorRequest(std::string_view hubName, uint32_t port,
                                                              const UsbDescriptorRequest& request,
                                                              std::span<uint8_t> answer) {
  auto connection = PortConnection(hubName, port);
  if (!connection || !connection->connected) return std::nullopt;
  UsbControlSetup setup{kRequestTypeDeviceIn, kRequestGetDescriptor, request.value, request.index, request.length};
  // The request goes to the device on the port, not to the hub, hence the child's path.
  return Control(ChildPortPath(hubName, port), setup, answer);
}

std::optional<UsbHubPort> LinuxUsbTopology::PortOfDriveLetter(char letter) {
  if (!portPathOfLetter_) return std::nullopt;
  // A path such as 1-2.3 splits into hub 1-2 and port 3; whether sysfs lists that hub is not
  // checked here.
  return ParentHubPort(portPathOfLetter_(letter));
}

}  // namespace zql::platform
