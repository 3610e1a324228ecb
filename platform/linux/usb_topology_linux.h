// The USB tree of this machine, read from sysfs (<root>/bus/usb/devices), whose device names are
// the root hub and port path names of the topology service. Every USB bus counts as one host
// controller. Requests to a device (its descriptors, a hub's port status) are control transfers
// through usbfs on the device's node, <dev>/bus/usb/BBB/DDD, which the production group reaches
// by the project's udev rule.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/usb_topology.h"

namespace zql::platform {

// The port path of the disk behind a drive letter; empty when unknown.
using PortPathOfLetterFn = std::function<std::string(char letter)>;

// The setup packet of a control transfer.
struct UsbControlSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;  // never more than the data buffer handed with it
};
// One control transfer on a usbfs device node: the bytes it brought in (or sent), nullopt when
// the node cannot be opened or the transfer fails.
using UsbControlFn = std::function<std::optional<size_t>(const std::filesystem::path& node,
                                                         const UsbControlSetup& setup, std::span<uint8_t> data)>;
// The kernel's usbfs control transfer.
std::optional<size_t> UsbfsControlTransfer(const std::filesystem::path& node, const UsbControlSetup& setup,
                                           std::span<uint8_t> data);

class LinuxUsbTopology : public UsbTopologyService {
 public:
  LinuxUsbTopology(std::filesystem::path sysfsRoot, PortPathOfLetterFn portPathOfLetter,
                   std::filesystem::path devRoot = "/dev", UsbControlFn control = UsbfsControlTransfer);

  std::vector<std::string> HostControllers() override;
  std::optional<std::string> RootHubName(std::string_view controller) override;
  std::optional<UsbHubNode> HubNode(std::string_view hubName) override;
  std::optional<UsbPortConnection> PortConnection(std::string_view hubName, uint32_t port) override;
  std::optional<UsbHubPort> PortOfDriveLetter(char letter) override;
  // From the hub's own port status (a device the hub sees connected but the kernel never set up
  // failed to enumerate); without it, from whether the kernel lists a device there.
  std::optional<uint32_t> PortConnectionStatus(std::string_view hubName, uint32_t port) override;
  std::optional<size_t> PortDescriptorRequest(std::string_view hubName, uint32_t port,
                                              const UsbDescriptorRequest& request,
                                              std::span<uint8_t> answer) override;

 private:
  std::filesystem::path Device(std::string_view name) const;
  // The usbfs node of a device of the tree, from its bus and device numbers; empty when sysfs
  // does not give them.
  std::filesystem::path Node(std::string_view name) const;
  std::optional<size_t> Control(std::string_view device, UsbControlSetup setup, std::span<uint8_t> data);

  const std::filesystem::path devices_;
  const PortPathOfLetterFn portPathOfLetter_;
  const std::filesystem::path devRoot_;
  const UsbControlFn control_;
};

}  // namespace zql::platform
