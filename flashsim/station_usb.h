// The USB side of an emulated station, and its network adapter:
// - the hub tree: the hubs of station.ini ([hubN] port = 1-1, ports = 4) and the root hubs of the
//   buses their paths and the units' hub_port keys name; a plugged unit is connected at its
//   hub_port, a hub is always connected, a hub's failed_ports show a device that failed to
//   enumerate; a plugged unit answers descriptor requests on its port (hub_tunnel.h);
// - device-change notices: every plug and unplug of a unit is a node change followed by the
//   arrival or removal of its drive letter;
// - the network adapter: [station] mac, or none.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flashsim/hub_tunnel.h"
#include "flashsim/station.h"
#include "platform/device_events.h"
#include "platform/network.h"
#include "platform/usb_topology.h"

namespace zql::flashsim {

class StationUsbTopology : public platform::UsbTopologyService {
 public:
  explicit StationUsbTopology(std::shared_ptr<Station> station);

  std::vector<std::string> HostControllers() override;
  std::optional<std::string> RootHubName(std::string_view controller) override;
  std::optional<platform::UsbHubNode> HubNode(std::string_view hubName) override;
  std::optional<platform::UsbPortConnection> PortConnection(std::string_view hubName, uint32_t port) override;
  // For the letter of a plugged unit with a hub_port: the hub and port of that path, as the Linux
  // backend answers from a disk's port path; nullopt for any other letter.
  std::optional<platform::UsbHubPort> PortOfDriveLetter(char letter) override;
  std::optional<uint32_t> PortConnectionStatus(std::string_view hubName, uint32_t port) override;
  std::optional<size_t> PortDescriptorRequest(std::string_view hubName, uint32_t port,
                                              const platform::UsbDescriptorRequest& request,
                                              std::span<uint8_t> answer) override;

 private:
  // Root hub ports per bus: as many as the highest root port any path names.
  uint32_t RootPortCount(uint32_t bus) const;
  bool FailedPort(std::string_view hubName, uint32_t port) const;
  // The plugged unit at a port path.
  std::optional<size_t> UnitAt(const std::string& path) const;

  std::shared_ptr<Station> station_;
  std::mutex tunnelsMu_;
  std::map<size_t, HubTunnel> tunnels_;  // by unit, made at its first request
};

class StationDeviceEvents : public platform::DeviceEventService {
 public:
  // Takes over the station's plug listener; once this object is gone the listener does nothing.
  explicit StationDeviceEvents(std::shared_ptr<Station> station);

  platform::ListenerId Subscribe(platform::DeviceEventListener listener) override;
  void Unsubscribe(platform::ListenerId id) override;

 private:
  std::shared_ptr<Station> station_;
  // Shared with the station's listener, which may still be running when this object goes.
  std::shared_ptr<platform::DeviceEventDispatcher> dispatcher_;
};

class StationNetwork : public platform::NetworkService {
 public:
  explicit StationNetwork(std::shared_ptr<Station> station);
  std::optional<std::vector<uint8_t>> FirstAdapterAddress() override;

 private:
  std::shared_ptr<Station> station_;
};

}  // namespace zql::flashsim
