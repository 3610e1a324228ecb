// The USB hubs the disks under test hang from, and which of their ports hold a device. The
// walk records up to two external hubs found on root-hub ports. The 16 port positions (the
// station's sockets) are the ports of every external hub tree, root port after root port, each
// hub's ports in order, where a hub plugged into a port (the second chip of a 7- or 10-port box,
// or a hub the operator added) has its own ports take that port's place; or the ports the
// station's configuration names. With port alignment on, each newly filed disk is given the
// position of its port instead of its enumeration order.
//
// Written by one thread at a time (the window's, or the rescan it starts on a device change),
// while no port runs.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/usb_topology.h"

namespace zql::drive {

constexpr size_t kHubSlots = 4;
constexpr size_t kRecordedHubs = 2;
constexpr size_t kPortPositions = 16;
constexpr size_t kAdapterAddressLength = 6;
// Hubs between a root port and a device, at most, as USB allows.
constexpr uint32_t kMaxHubTiers = 5;

// The port path of each socket ("1-2.1.3"); empty: no such socket.
using SocketPorts = std::array<std::string, kPortPositions>;

struct HubSlot {
  std::string name;         // the hub, as the topology service opens it; empty: slot unused
  std::string description;  // of the hub, as its parent port describes it
  platform::UsbHubNode node;
};

struct HubState {
  std::array<HubSlot, kHubSlots> slots;
  // External hubs seen on root-hub ports by the last walk, also those past the recorded two.
  uint32_t hubCount = 0;
  std::array<uint32_t, kPortPositions> present{};  // 1: a device is connected at position k
  std::array<uint32_t, kPortPositions> taken{};    // 1: a disk was given position k
  SocketPorts sockets;  // position k's port, from the last walk or the station's names
  // The first network adapter's address, or random bytes when there is none.
  std::array<uint8_t, kAdapterAddressLength> adapterAddress{};
};

// The walk and the port maps it keeps, owned by the disk table that asks for ports.
class HubWalk {
 public:
  const HubState& State() const { return state_; }

  // The sockets as the station's configuration names them; nullopt: numbered from the hub tree.
  // Taken at the next walk.
  void NameSockets(const std::optional<SocketPorts>& named) { named_ = named; }
  bool SocketsNamed() const { return named_.has_value(); }
  // Rebuilds the hub slots from the host controllers' root hubs, and the sockets. Returns 0.
  int EnumerateHubs();
  // Refreshes the port maps of the sockets on one hub slot's tree (0-3): a connected port is
  // present; an empty port is neither present nor taken. An unused slot or a port that cannot
  // be read changes nothing.
  void UpdatePortStatus(int slot);
  // EnumerateHubs, then the port maps of every socket: what the disk table does before it looks
  // at the disks.
  void WalkHubs();
  // Both port maps to 0 (the disk table's start).
  void ClearPortMaps();

  // The port position of the device under `letter` when the topology knows its hub port for
  // certain and that port is one of the 16 positions, marked taken; nullopt otherwise, with
  // nothing marked.
  std::optional<uint32_t> TakeKnownPort(char letter);
  // Lets port position k go: no device holds it any longer.
  void ReleasePort(uint32_t position);
  // The port position for a disk just filed under `letter` (0: no letter, as in ASPI mode),
  // marked taken; nullopt when there is none. Where the topology knows the disk's hub port, that
  // port's position is the answer, and none when it is not one of the positions; otherwise the
  // first present port that no disk has taken.
  std::optional<uint32_t> TakePortForDisk(char letter);

  // Fills the adapter address from the first network adapter: 1 when read, 0 when made up of
  // random bytes because there is no adapter.
  int ReadAdapterMac();

 private:
  void WalkRootHub(platform::UsbTopologyService& topology, const std::string& rootHub);
  void NumberHubPorts(platform::UsbTopologyService& topology, const std::string& hub, uint32_t tier, size_t& next);
  // Refreshes the sockets whose port path begins with `under` (empty: every socket).
  void UpdateSockets(const std::string& under);
  std::optional<size_t> PositionOf(const platform::UsbHubPort& at) const;

  HubState state_;
  std::optional<SocketPorts> named_;
};

}  // namespace zql::drive
