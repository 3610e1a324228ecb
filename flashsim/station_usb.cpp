/*
 * Derives the USB view of a station from its configuration, and passes on plug changes and the
 * adapter address. No tree is stored: queries work it out from the configured port paths and the
 * units plugged at that moment. HubNode sets the range of ports, PortConnection tells what sits on
 * one, and the status and descriptor requests start from its answer. Descriptor requests go
 * through a HubTunnel kept per unit under tunnelsMu_, which is given Station::Execute to run
 * commands with. Plug changes take a separate path, from the station's listener through the
 * dispatcher to its subscribers.
 */
#include "flashsim/station_usb.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <span>

#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr std::string_view kHubDescription = "USB hub";

// Bus and root port of a port path ("1-2.3" -> 1, 2).
std::optional<std::pair<uint32_t, uint32_t>> BusAndRootPort(std::string_view path) {
  // The steps below rely on this check, since they take the dash for granted.
  if (!platform::ParentHubPort(path)) return std::nullopt;
  const size_t dash = path.find('-');
  const size_t dot = path.find('.', dash);
  uint32_t bus = 0, port = 0;
  std::from_chars(path.data(), path.data() + dash, bus);
  // In "2-4.1" the dash is at 1 and the dot at 3, so one character is left: port 4. Without a dot
  // the rest runs to the end of the path.
  std::string_view rest = path.substr(dash + 1, dot == std::string_view::npos ? std::string_view::npos : dot - dash - 1);
  std::from_chars(rest.data(), rest.data() + rest.size(), port);
  return std::pair{bus, port};
}

// Every port path the station names: its hubs and the places its units are plugged into.
std::vector<std::string> NamedPaths(const StationConfig& config) {
  std::vector<std::string> paths;
  for (const HubConfig& hub : config.hubs) paths.push_back(hub.port);
  // Unplugged units count too, so a root hub does not shrink when a unit is pulled.
  for (const DiskConfig& unit : config.disks) {
    if (!unit.hubPort.empty()) paths.push_back(unit.hubPort);
  }
  return paths;
}

const HubConfig* FindHub(const StationConfig& config, std::string_view path) {
  for (const HubConfig& hub : config.hubs) {
    if (hub.port == path) return &hub;
  }
  return nullptr;
}

}  // namespace

StationUsbTopology::StationUsbTopology(std::shared_ptr<Station> station) : station_(std::move(station)) {}

// Paths 1-1, 1-3.2 and 2-1 give 3 ports for bus 1 and 1 for bus 2. A result of 0 tells the callers
// that no path names the bus.
uint32_t StationUsbTopology::RootPortCount(uint32_t bus) const {
  uint32_t ports = 0;
  for (const std::string& path : NamedPaths(station_->config())) {
    auto at = BusAndRootPort(path);
    if (at && at->first == bus) ports = std::max(ports, at->second);
  }
  return ports;
}

std::vector<std::string> StationUsbTopology::HostControllers() {
  std::set<uint32_t> buses;
  for (const std::string& path : NamedPaths(station_->config())) {
    if (auto at = BusAndRootPort(path)) buses.insert(at->first);
  }
  std::vector<std::string> names;
  for (uint32_t bus : buses) names.push_back(platform::RootHubName(bus));
  return names;
}

std::optional<std::string> StationUsbTopology::RootHubName(std::string_view controller) {
  auto bus = platform::RootHubBus(controller);
  if (!bus || RootPortCount(*bus) == 0) return std::nullopt;
  return std::string(controller);
}

std::optional<platform::UsbHubNode> StationUsbTopology::HubNode(std::string_view hubName) {
  if (auto bus = platform::RootHubBus(hubName)) {
    uint32_t ports = RootPortCount(*bus);
    if (ports == 0) return std::nullopt;
    return platform::UsbHubNode{ports};
  }
  if (const HubConfig* hub = FindHub(station_->config(), hubName)) return platform::UsbHubNode{hub->ports};
  return std::nullopt;
}

bool StationUsbTopology::FailedPort(std::string_view hubName, uint32_t port) const {
  const HubConfig* hub = FindHub(station_->config(), hubName);
  return hub != nullptr && std::find(hub->failedPorts.begin(), hub->failedPorts.end(), port) != hub->failedPorts.end();
}

// An unplugged unit is passed over, so several units may be configured for one port; the first
// plugged one is taken.
std::optional<size_t> StationUsbTopology::UnitAt(const std::string& path) const {
  for (size_t i = 0; i < station_->DiskCount(); ++i) {
    if (station_->config().disks[i].hubPort == path && station_->IsPlugged(i)) return i;
  }
  return std::nullopt;
}

std::optional<uint32_t> StationUsbTopology::PortConnectionStatus(std::string_view hubName, uint32_t port) {
  auto connection = PortConnection(hubName, port);
  if (!connection) return std::nullopt;
  // Has to come before the connected test: PortConnection reports a failed port as not connected,
  // which would read as empty.
  if (FailedPort(hubName, port)) return platform::kUsbPortEnumerationFailed;
  return connection->connected ? platform::kUsbPortConnected : platform::kUsbPortEmpty;
}

std::optional<size_t> StationUsbTopology::PortDescriptorRequest(std::string_view hubName, uint32_t port,
                                                                const platform::UsbDescriptorRequest& request,
                                                                std::span<uint8_t> answer) {
  auto connection = PortConnection(hubName, port);
  if (!connection || !connection->connected || connection->isHub) return std::nullopt;
  auto unit = UnitAt(platform::ChildPortPath(hubName, port));
  if (!unit) return std::nullopt;
  const size_t index = *unit;
  // Held through the whole request, so requests to the units take turns and no tunnel is used by
  // two threads at once.
  std::lock_guard lock(tunnelsMu_);
  // The tunnel is made once, with the unit's usbStringFf setting. Later requests find the same
  // object, even after the unit was replugged.
  auto it = tunnels_.try_emplace(index, station_->config().disks[index].usbStringFf).first;
  auto run = [&](std::span<const uint8_t> cdb, DataDirection direction, uint8_t* data, uint32_t length) {
    return station_->Execute(index, std::nullopt, cdb, direction, data, length);
  };
  auto done = it->second.Request(request, answer, run);
  if (!done) return std::nullopt;
  // The tunnel's count, the requested length and the buffer size all bound the result: 64, 18 and
  // 32 give 18.
  return std::min({*done, static_cast<size_t>(request.length), answer.size()});
}

std::optional<platform::UsbPortConnection> StationUsbTopology::PortConnection(std::string_view hubName,
                                                                              uint32_t port) {
  auto node = HubNode(hubName);
  // Ports count from 1. No result means there is no such port, while an empty port gives a result
  // with connected false.
  if (!node || port == 0 || port > node->portCount) return std::nullopt;
  const std::string child = platform::ChildPortPath(hubName, port);
  platform::UsbPortConnection c;
  // the host never set up the device there: nothing it can talk to
  if (FailedPort(hubName, port)) return c;
  // A hub configured at this path comes before a unit at the same path.
  if (FindHub(station_->config(), child) != nullptr) {
    c.connected = true;
    c.isHub = true;
    c.description = std::string(kHubDescription);
    c.childHubName = child;
    return c;
  }
  for (size_t i = 0; i < station_->DiskCount(); ++i) {
    const DiskConfig& unit = station_->config().disks[i];
    if (unit.hubPort != child || !station_->IsPlugged(i)) continue;
    c.connected = true;
    // what the controller presents, so a disk shows the name its card information gives it
    const Disk::Identity id = station_->disk(i).Presented();
    c.description = FormatText("%s %s", {id.vendor, id.product});
    return c;
  }
  return c;
}

std::optional<platform::UsbHubPort> StationUsbTopology::PortOfDriveLetter(char letter) {
  auto index = station_->DiskAtLetter(letter);
  if (!index || !station_->IsPlugged(*index)) return std::nullopt;
  return platform::ParentHubPort(station_->config().disks[*index].hubPort);
}

StationDeviceEvents::StationDeviceEvents(std::shared_ptr<Station> station)
    : station_(std::move(station)), dispatcher_(std::make_shared<platform::DeviceEventDispatcher>()) {
  std::weak_ptr<platform::DeviceEventDispatcher> weak = dispatcher_;
  // The station owns the listener, so the raw pointer cannot outlive it.
  Station* owner = station_.get();
  station_->SetPlugListener([weak, owner](size_t index, bool plugged) {
    // The locked pointer keeps the dispatcher alive through both notices, even if the
    // StationDeviceEvents object goes in the meantime.
    auto dispatcher = weak.lock();
    if (!dispatcher) return;
    // One mask carries the letters of the unit's LUNs: D and E give 8 + 16 = 24. Without letters
    // it is 0, and both notices still go out.
    uint32_t mask = 0;
    for (uint8_t lun = 0; lun < owner->LunCount(index); ++lun) {
      const char letter = owner->DriveLetter(index, lun);
      if (letter != 0) mask |= 1u << (letter - 'A');
    }
    dispatcher->Emit({platform::DeviceEventKind::NodeChange, 0});
    dispatcher->Emit({plugged ? platform::DeviceEventKind::Arrival : platform::DeviceEventKind::RemoveComplete, mask});
  });
}

platform::ListenerId StationDeviceEvents::Subscribe(platform::DeviceEventListener listener) {
  return dispatcher_->Subscribe(std::move(listener));
}

void StationDeviceEvents::Unsubscribe(platform::ListenerId id) { dispatcher_->Unsubscribe(id); }

StationNetwork::StationNetwork(std::shared_ptr<Station> station) : station_(std::move(station)) {}

// The bytes are returned as configured, with no check of their number.
std::optional<std::vector<uint8_t>> StationNetwork::FirstAdapterAddress() {
  const std::vector<uint8_t>& mac = station_->config().mac;
  if (mac.empty()) return std::nullopt;
  return mac;
}

}  // namespace zql::flashsim
