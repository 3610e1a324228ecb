#include "drive/hub_walk.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/network.h"

namespace zql::drive {

void HubWalk::WalkRootHub(platform::UsbTopologyService& topology, const std::string& rootHub) {
  auto root = topology.HubNode(rootHub);
  if (!root) return;
  size_t next = 0;
  while (next < kPortPositions && !state_.sockets[next].empty()) ++next;
  for (uint32_t port = 1; port <= root->portCount; ++port) {
    auto connection = topology.PortConnection(rootHub, port);
    if (!connection || !connection->connected || !connection->isHub) continue;
    if (state_.hubCount < kRecordedHubs) {
      HubSlot& slot = state_.slots[state_.hubCount];
      slot.name = connection->childHubName;
      slot.description = connection->description;
      slot.node = topology.HubNode(connection->childHubName).value_or(platform::UsbHubNode{});
    }
    ++state_.hubCount;
    if (!named_) NumberHubPorts(topology, connection->childHubName, 1, next);
  }
}

// Box n is socket n only when the hubs inside a box are counted where they sit: a 7-port box is
// a 4-port hub with a second one on a port, and its ports 1-4 are that second hub's. Whatever
// the tree, no two ports share a socket; ports past the sixteenth have none.
void HubWalk::NumberHubPorts(platform::UsbTopologyService& topology, const std::string& hub, uint32_t tier,
                             size_t& next) {
  auto node = topology.HubNode(hub);
  if (!node) return;
  for (uint32_t port = 1; port <= node->portCount && next < kPortPositions; ++port) {
    auto connection = topology.PortConnection(hub, port);
    if (connection && connection->connected && connection->isHub && tier < kMaxHubTiers) {
      NumberHubPorts(topology, connection->childHubName, tier + 1, next);
      continue;
    }
    state_.sockets[next++] = platform::ChildPortPath(hub, port);
  }
}

std::optional<size_t> HubWalk::PositionOf(const platform::UsbHubPort& at) const {
  if (at.port == 0) return std::nullopt;
  const std::string path = platform::ChildPortPath(at.hubName, at.port);
  if (path.empty()) return std::nullopt;
  for (size_t k = 0; k < kPortPositions; ++k) {
    if (state_.sockets[k] == path) return k;
  }
  return std::nullopt;
}

int HubWalk::EnumerateHubs() {
  state_.hubCount = 0;
  state_.slots = {};
  state_.sockets = named_.value_or(SocketPorts{});
  platform::UsbTopologyService& topology = platform::UsbTopology();
  for (const std::string& controller : topology.HostControllers()) {
    if (auto rootHub = topology.RootHubName(controller)) WalkRootHub(topology, *rootHub);
  }
  return 0;
}

void HubWalk::UpdateSockets(const std::string& under) {
  platform::UsbTopologyService& topology = platform::UsbTopology();
  for (size_t k = 0; k < kPortPositions; ++k) {
    const std::string& path = state_.sockets[k];
    if (path.empty()) {
      state_.present[k] = 0;
      state_.taken[k] = 0;
      continue;
    }
    if (!under.empty() && path.rfind(under + ".", 0) != 0) continue;
    auto at = platform::ParentHubPort(path);
    if (!at) continue;
    auto connection = topology.PortConnection(at->hubName, at->port);
    if (!connection) continue;
    if (connection->connected) {
      state_.present[k] = 1;
    } else {
      state_.present[k] = 0;
      state_.taken[k] = 0;
    }
  }
}

void HubWalk::UpdatePortStatus(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= kHubSlots) return;
  const std::string name = state_.slots[static_cast<size_t>(slot)].name;
  if (name.empty()) return;
  UpdateSockets(name);
}

void HubWalk::WalkHubs() {
  EnumerateHubs();
  UpdateSockets("");
}

void HubWalk::ClearPortMaps() {
  state_.present = {};
  state_.taken = {};
}

std::optional<uint32_t> HubWalk::TakeKnownPort(char letter) {
  if (letter == 0) return std::nullopt;
  auto at = platform::UsbTopology().PortOfDriveLetter(letter);
  if (!at) return std::nullopt;
  auto position = PositionOf(*at);
  if (!position) return std::nullopt;
  state_.taken[*position] = 1;
  return static_cast<uint32_t>(*position);
}

void HubWalk::ReleasePort(uint32_t position) {
  if (position < kPortPositions) state_.taken[position] = 0;
}

std::optional<uint32_t> HubWalk::TakePortForDisk(char letter) {
  // A disk whose port is known for certain gets that port, taken or not: the mark can only be
  // stale, since two disks cannot sit in one port.
  if (auto position = TakeKnownPort(letter)) return position;
  // A port the topology names that is none of the positions (beside the hubs, or behind a hub
  // not walked) is no socket: a guess would lay this disk's result on another disk's socket.
  if (letter != 0 && platform::UsbTopology().PortOfDriveLetter(letter)) return std::nullopt;
  // Otherwise the first present port that no disk holds yet: right when disks come one at a time.
  for (size_t position = 0; position < kPortPositions; ++position) {
    if (state_.present[position] != 0 && state_.taken[position] == 0) {
      state_.taken[position] = 1;
      return static_cast<uint32_t>(position);
    }
  }
  return std::nullopt;
}

int HubWalk::ReadAdapterMac() {
  auto address = platform::Network().FirstAdapterAddress();
  if (!address || address->empty()) {
    for (uint8_t& b : state_.adapterAddress) b = static_cast<uint8_t>(platform::GetRandom().Next());
    return 0;
  }
  state_.adapterAddress = {};
  std::copy_n(address->begin(), std::min(address->size(), kAdapterAddressLength), state_.adapterAddress.begin());
  return 1;
}

}  // namespace zql::drive
