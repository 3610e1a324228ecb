#include "platform/linux/usb_topology_linux.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "platform/text_format.h"

namespace zql::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDevicesFolder = "bus/usb/devices";
constexpr std::string_view kHubClass = "09";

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

LinuxUsbTopology::LinuxUsbTopology(fs::path sysfsRoot, PortPathOfLetterFn portPathOfLetter)
    : devices_(std::move(sysfsRoot) / kDevicesFolder), portPathOfLetter_(std::move(portPathOfLetter)) {}

fs::path LinuxUsbTopology::Device(std::string_view name) const { return devices_ / std::string(name); }

std::vector<std::string> LinuxUsbTopology::HostControllers() {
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

std::optional<UsbHubPort> LinuxUsbTopology::PortOfDriveLetter(char letter) {
  if (!portPathOfLetter_) return std::nullopt;
  return ParentHubPort(portPathOfLetter_(letter));
}

}  // namespace zql::platform
