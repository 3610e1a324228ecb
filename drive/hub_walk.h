// The USB hubs the disks under test hang from, and which of their ports hold a device. The
// walk records up to two external hubs found on root-hub ports; port position k is
// hub slot x 4 + port - 1, for 16 positions. With port alignment on, each newly filed disk is
// given the position of its port instead of its enumeration order.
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
constexpr uint32_t kPortsPerHubSlot = 4;
constexpr size_t kPortPositions = 16;
constexpr size_t kAdapterAddressLength = 6;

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
  // The first network adapter's address, or random bytes when there is none.
  std::array<uint8_t, kAdapterAddressLength> adapterAddress{};
};

// The walk and the port maps it keeps, owned by the disk table that asks for ports.
class HubWalk {
 public:
  const HubState& State() const { return state_; }

  // Rebuilds the hub slots from the host controllers' root hubs. Returns 0.
  int EnumerateHubs();
  // Refreshes the port maps of one hub slot (0-3): a connected port is present; an empty port
  // is neither present nor taken. An unused slot or a hub that cannot be read changes nothing.
  void UpdatePortStatus(int slot);
  // EnumerateHubs, then UpdatePortStatus of every slot: what the disk table does before it
  // looks at the disks.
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
  std::optional<size_t> PositionOf(const platform::UsbHubPort& at) const;

  HubState state_;
};

}  // namespace zql::drive
