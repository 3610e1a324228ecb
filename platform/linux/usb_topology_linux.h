// The USB tree of this machine, read from sysfs (<root>/bus/usb/devices), whose device names are
// the root hub and port path names of the topology service. Every USB bus counts as one host
// controller.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/usb_topology.h"

namespace zql::platform {

// The port path of the disk behind a drive letter; empty when unknown.
using PortPathOfLetterFn = std::function<std::string(char letter)>;

class LinuxUsbTopology : public UsbTopologyService {
 public:
  LinuxUsbTopology(std::filesystem::path sysfsRoot, PortPathOfLetterFn portPathOfLetter);

  std::vector<std::string> HostControllers() override;
  std::optional<std::string> RootHubName(std::string_view controller) override;
  std::optional<UsbHubNode> HubNode(std::string_view hubName) override;
  std::optional<UsbPortConnection> PortConnection(std::string_view hubName, uint32_t port) override;
  std::optional<UsbHubPort> PortOfDriveLetter(char letter) override;

 private:
  std::filesystem::path Device(std::string_view name) const;

  const std::filesystem::path devices_;
  const PortPathOfLetterFn portPathOfLetter_;
};

}  // namespace zql::platform
