// The USB tree as the port mapping of the production tool sees it: host controllers, each with
// a root hub; hubs with numbered ports; on each port whether a device is connected, what it is
// and, for a hub, the name it is opened by. Backends: the emulated station (hubs declared in
// station.ini) and Linux sysfs.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zql::platform {

struct UsbHubNode {
  uint32_t portCount = 0;
};

struct UsbPortConnection {
  bool connected = false;
  bool isHub = false;
  std::string description;   // of the connected device; empty when nothing is connected
  std::string childHubName;  // the hub at this port, for the hub calls; empty unless isHub
};

// A port's connection status as its hub reports it: no device, a device that is configured, or
// any other value for a device the host could not set up (it failed to enumerate, ...).
constexpr uint32_t kUsbPortEmpty = 0;
constexpr uint32_t kUsbPortConnected = 1;
constexpr uint32_t kUsbPortEnumerationFailed = 2;

// A GET_DESCRIPTOR request to a device (wValue: descriptor type in the high byte, index in the
// low byte; wIndex: language or the type's own meaning; wLength: bytes asked for).
struct UsbDescriptorRequest {
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// A hub and one of its ports (1-based).
struct UsbHubPort {
  std::string hubName;
  uint32_t port = 0;
  bool operator==(const UsbHubPort&) const = default;
};

class UsbTopologyService {
 public:
  virtual ~UsbTopologyService() = default;
  // The host controllers of the machine, each once.
  virtual std::vector<std::string> HostControllers() = 0;
  // nullopt when the controller cannot be asked.
  virtual std::optional<std::string> RootHubName(std::string_view controller) = 0;
  // nullopt when there is no such hub (or it cannot be opened).
  virtual std::optional<UsbHubNode> HubNode(std::string_view hubName) = 0;
  // nullopt when the port cannot be read; an empty port is a connection with connected false.
  virtual std::optional<UsbPortConnection> PortConnection(std::string_view hubName, uint32_t port) = 0;
  // The connection status of a port (kUsbPortEmpty, kUsbPortConnected or another value);
  // nullopt when the port cannot be read.
  virtual std::optional<uint32_t> PortConnectionStatus(std::string_view hubName, uint32_t port) = 0;
  // Sends a descriptor request to the device on a hub port. The answer goes to the front of
  // `answer`; the count returned is never more than the request's length nor the buffer's size,
  // whatever the device sends. nullopt when the request fails (no device, stalled, no access).
  virtual std::optional<size_t> PortDescriptorRequest(std::string_view hubName, uint32_t port,
                                                      const UsbDescriptorRequest& request,
                                                      std::span<uint8_t> answer) = 0;
  // The hub port the disk behind a drive letter is plugged into, when this backend knows it for
  // certain; nullopt when it does not.
  virtual std::optional<UsbHubPort> PortOfDriveLetter(char letter) = 0;
};

// Both backends name a root hub "usb<bus>" and every other device by its port path,
// "<bus>-<port>[.<port>...]" (1-2.3: bus 1, root port 2, port 3 of the hub there); a hub is
// opened by that name.
//
// The device at a port of a hub ("usb1", 2 -> "1-2"; "1-2", 3 -> "1-2.3"); empty when `hubName`
// is neither a root hub nor a port path.
std::string ChildPortPath(std::string_view hubName, uint32_t port);
// The hub and port a port path hangs from ("1-2.3" -> "1-2", 3; "1-2" -> "usb1", 2); nullopt for
// anything that is not a port path.
std::optional<UsbHubPort> ParentHubPort(std::string_view portPath);
// A bus, port or port count as these names and sysfs write it: decimal digits only, no sign or
// blank; nullopt for anything else.
std::optional<uint32_t> TopologyNumber(std::string_view text);
// "usb<bus>" -> bus; nullopt for any other name.
std::optional<uint32_t> RootHubBus(std::string_view hubName);
std::string RootHubName(uint32_t bus);

UsbTopologyService& UsbTopology();
void SetUsbTopology(std::shared_ptr<UsbTopologyService> service);

}  // namespace zql::platform
