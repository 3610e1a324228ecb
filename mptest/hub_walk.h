// The test tool's port numbering by hub: before a run the tool walks every host controller and
// hub, gives each disk of the family it finds on a hub port the next port number as its tag
// (FF 14), sent through the hub driver itself by the disks' descriptor tunnel (the hub route),
// then reads every enumerated disk's tag back (FF 13) and reorders the device table so that
// slot N holds the disk tagged N. Port box N on the screen then always shows the disk in the
// same socket of the fixture.
//
// The walk runs on the window thread while no worker runs; hub routing is on only during it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drive/scsi_sender.h"
#include "mptest/device_layer.h"
#include "platform/usb_topology.h"

namespace zql::mptest {

// A disk as the hub route reaches it: the hub it hangs from and the port (1-based, as the hub
// counts).
struct HubRoute {
  std::string hub;
  uint32_t port = 0;
  bool operator==(const HubRoute&) const = default;
};

// Hub names longer than this are not the topology's names: such a hub is not walked.
constexpr size_t kMaxHubNameLength = 255;
// A hub descriptor gives its port count in one byte.
constexpr uint32_t kMaxHubPorts = 255;
// Hubs behind hubs: USB allows five between the root and a device; deeper is a broken tree.
constexpr uint32_t kMaxHubDepth = 7;
// A USB bus holds at most 127 devices: more hubs than that in one walk is a tree that loops.
constexpr size_t kMaxHubsPerWalk = 127;
// The request buffer of the hub route: no tunnel answer is larger.
constexpr size_t kRequestBufferSize = 256;
// The tunnel's offsets are 16-bit: the largest transfer it carries.
constexpr uint32_t kMaxHubRouteData = 64 * 1024;

// The descriptor requests of the target check and their answer sizes.
inline constexpr platform::UsbDescriptorRequest kConfigurationRequest{0x0200, 0, 18};
inline constexpr platform::UsbDescriptorRequest kStringFfRequest{0x03FF, 0, 4};

// The answer to kConfigurationRequest shows a bulk-only SCSI mass-storage interface first.
bool ConfigurationShowsStorage(std::span<const uint8_t> answer);
// The answer to kStringFfRequest begins "VN", the family's mark.
bool StringFfShowsFamily(std::span<const uint8_t> answer);
// A hub name as the walk takes it from the topology; nullopt for an empty or overlong name or
// one with a control character.
std::optional<std::string> CheckedHubName(std::string_view name);
// The 13-byte command status the tunnel's last step returns: true when it says the command passed.
bool TunnelStatusPassed(std::span<const uint8_t> status);

// What the port assignment did, for the window's Test Result text.
struct PortAssignment {
  uint8_t hubPortCount = 0;
  uint8_t tagged = 0;                 // disks the walk gave a tag
  bool keptEnumerationOrder = false;  // no disk was tagged: the table stays as enumerated
  std::vector<std::string> notes;     // one line per disk left out, and the kept order
};

class HubWalk {
 public:
  // Installs the hub route into `layer` for as long as the walk lives.
  HubWalk(DeviceLayer& layer, platform::UsbTopologyService& topology);
  ~HubWalk();
  HubWalk(const HubWalk&) = delete;
  HubWalk& operator=(const HubWalk&) = delete;

  // Walks the hubs with hub routing on, then rebuilds the table by the disks' tags. A walk that
  // tags no disk (the hubs cannot be read) keeps the enumeration order. A disk whose tag cannot
  // be read, is 16 or more, is already taken by another disk or lies beyond the ports numbered
  // gets no slot: its handle is closed and the disk named in the notes.
  PortAssignment AssignPortsByHub(bool cob);

  // The walk itself; the count of numbered ports is in the layer's table.
  void WalkHostControllers();
  void WalkHub(const std::string& hubName, uint32_t depth = 0);
  void WalkHubPorts(const std::string& hubName, uint32_t portCount, uint32_t depth = 0);
  bool IsTargetDevice(const HubRoute& route);

  // One command through the tunnel; true when the disk's status says it passed.
  bool SendCommandThroughHub(const HubRoute& route, const drive::Cdb12& cdb, uint8_t* data, uint32_t length,
                             int direction);
  // One tunnel request; the count of answer bytes (bounded by the request and `answer`), nullopt
  // when the request fails.
  std::optional<size_t> SendHubDescriptorRequest(const HubRoute& route, const platform::UsbDescriptorRequest& request,
                                                 std::span<uint8_t> answer);

  // The handle a hub route is sent to through the device layer's sender.
  uint32_t RouteHandle(const HubRoute& route);

 private:
  uint8_t NextPort();

  DeviceLayer& layer_;
  platform::UsbTopologyService& topology_;
  uint8_t tagged_ = 0;
  std::vector<HubRoute> routes_;  // the walk's route handles, by number
  std::set<std::string> walkedHubs_;
  std::array<uint8_t, kRequestBufferSize> request_{};  // the answer buffer of one tunnel request
};

}  // namespace zql::mptest
