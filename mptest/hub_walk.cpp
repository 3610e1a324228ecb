#include "mptest/hub_walk.h"

#include <algorithm>
#include <cctype>

#include "mptest/commands.h"
#include "platform/bytes.h"
#include "platform/text_format.h"

namespace zql::mptest {

namespace {

// Configuration answer: total length, then the first interface's class triple.
constexpr size_t kConfigTotalLength = 2;
constexpr size_t kMinConfigTotalLength = 9;
constexpr size_t kInterfaceClass = 14;
constexpr size_t kInterfaceSubclass = 15;
constexpr size_t kInterfaceProtocol = 16;
constexpr uint8_t kClassMassStorage = 0x08;
constexpr uint8_t kSubclassScsi = 0x06;
constexpr uint8_t kProtocolBulkOnly = 0x50;
constexpr size_t kStringFfMark = 2;
constexpr std::string_view kFamilyMark = "VN";

// The tunnel: private descriptor types in wValue's high byte.
constexpr uint16_t kStepStart = 0xF000;
constexpr uint16_t kStepWrapper = 0xF100;
constexpr uint16_t kStepDataOut = 0xF200;
constexpr uint16_t kStepDataIn = 0xF300;
constexpr uint16_t kStepExecute = 0xF400;
constexpr uint16_t kStepStatus = 0xF500;
constexpr uint32_t kDataInChunk = 128;
constexpr size_t kWrapperSteps = 7;
constexpr size_t kWrapperBytesPerStep = 3;

// The command wrapper (bulk-only layout) and the status the disk returns.
constexpr size_t kWrapperSize = 31;
constexpr uint32_t kWrapperSignature = 0x43425355;  // "USBC"
constexpr size_t kWrapperLength = 8;
constexpr size_t kWrapperFlags = 12;
constexpr size_t kWrapperCdbLength = 14;
constexpr size_t kWrapperCdb = 15;
constexpr uint8_t kWrapperDataIn = 0x80;
constexpr size_t kStatusSize = 13;
constexpr uint32_t kStatusSignature = 0x53425355;  // "USBS"
constexpr size_t kStatusByte = 12;

// The walk's route handles: numbers of their own, far from any disk's handle or ASPI address.
constexpr uint32_t kRouteHandleBase = 0x7E000000;

std::string DiskName(const TestDeviceTable& table, size_t slot) {
  if (!table.driveNames[slot].empty()) return table.driveNames[slot];
  return FormatText("with handle %u", {table.handles[slot].value_or(0)});
}

}  // namespace

bool ConfigurationShowsStorage(std::span<const uint8_t> answer) {
  if (answer.size() <= kInterfaceProtocol) return false;
  return GetLe16(answer.data() + kConfigTotalLength) >= kMinConfigTotalLength &&
         answer[kInterfaceClass] == kClassMassStorage && answer[kInterfaceSubclass] == kSubclassScsi &&
         answer[kInterfaceProtocol] == kProtocolBulkOnly;
}

bool StringFfShowsFamily(std::span<const uint8_t> answer) {
  if (answer.size() < kStringFfMark + kFamilyMark.size()) return false;
  return std::equal(kFamilyMark.begin(), kFamilyMark.end(), answer.begin() + kStringFfMark);
}

std::optional<std::string> CheckedHubName(std::string_view name) {
  if (name.empty() || name.size() > kMaxHubNameLength) return std::nullopt;
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::iscntrl(c) != 0; })) return std::nullopt;
  return std::string(name);
}

bool TunnelStatusPassed(std::span<const uint8_t> status) {
  return status.size() == kStatusSize && GetLe32(status.data()) == kStatusSignature && status[kStatusByte] == 0;
}

HubWalk::HubWalk(DeviceLayer& layer, platform::UsbTopologyService& topology) : layer_(layer), topology_(topology) {
  layer_.SetHubRoute([this](uint32_t handle, const drive::Cdb12& cdb, uint8_t* data, uint32_t length, int direction) {
    if (handle < kRouteHandleBase || handle - kRouteHandleBase >= routes_.size()) return false;
    return SendCommandThroughHub(routes_[handle - kRouteHandleBase], cdb, data, length, direction);
  });
}

HubWalk::~HubWalk() {
  layer_.SetHubRouting(false);
  layer_.SetHubRoute(nullptr);
}

uint32_t HubWalk::RouteHandle(const HubRoute& route) {
  auto it = std::find(routes_.begin(), routes_.end(), route);
  if (it == routes_.end()) it = routes_.insert(routes_.end(), route);
  return kRouteHandleBase + static_cast<uint32_t>(it - routes_.begin());
}

uint8_t HubWalk::NextPort() {
  const uint8_t port = layer_.Table().hubPortCount;
  // past 255 the numbers stay at 255: no slot takes them anyway
  if (port < UINT8_MAX) layer_.SetHubPortCount(static_cast<uint8_t>(port + 1));
  return port;
}

void HubWalk::WalkHostControllers() {
  layer_.SetHubPortCount(0);
  tagged_ = 0;
  walkedHubs_.clear();
  for (const std::string& controller : topology_.HostControllers()) {
    auto root = topology_.RootHubName(controller);
    if (!root) continue;
    if (auto name = CheckedHubName(*root)) WalkHub(*name);
  }
}

void HubWalk::WalkHub(const std::string& hubName, uint32_t depth) {
  // each hub once, and no deeper than USB goes: a tree that names a hub twice is not followed round
  if (depth > kMaxHubDepth || walkedHubs_.size() >= kMaxHubsPerWalk || !walkedHubs_.insert(hubName).second) return;
  auto node = topology_.HubNode(hubName);
  if (!node) return;
  WalkHubPorts(hubName, std::min(node->portCount, kMaxHubPorts), depth);
}

void HubWalk::WalkHubPorts(const std::string& hubName, uint32_t portCount, uint32_t depth) {
  for (uint32_t port = 1; port <= std::min(portCount, kMaxHubPorts); ++port) {
    auto status = topology_.PortConnectionStatus(hubName, port);
    if (!status) continue;
    if (*status == platform::kUsbPortEmpty) {
      // with COB the numbers follow the fixture's sockets, filled or not
      if (layer_.Table().cobFlag) NextPort();
      continue;
    }
    auto connection = topology_.PortConnection(hubName, port);
    if (!connection) continue;
    if (connection->isHub) {
      // a hub is walked when its port is met, so its disks come before the later ports
      if (auto child = CheckedHubName(connection->childHubName)) WalkHub(*child, depth + 1);
      continue;
    }
    const HubRoute route{hubName, port};
    if (*status != platform::kUsbPortConnected || !IsTargetDevice(route)) continue;
    const uint8_t tag = layer_.Table().hubPortCount;
    if (CmdWriteDeviceTag(drive::DiskLink(layer_.Sender(), RouteHandle(route)), tag)) ++tagged_;
    NextPort();
  }
}

bool HubWalk::IsTargetDevice(const HubRoute& route) {
  std::array<uint8_t, kConfigurationRequest.length> config{};
  if (SendHubDescriptorRequest(route, kConfigurationRequest, config) != config.size() ||
      !ConfigurationShowsStorage(config)) {
    return false;
  }
  std::array<uint8_t, kStringFfRequest.length> text{};
  return SendHubDescriptorRequest(route, kStringFfRequest, text) == text.size() && StringFfShowsFamily(text);
}

std::optional<size_t> HubWalk::SendHubDescriptorRequest(const HubRoute& route,
                                                        const platform::UsbDescriptorRequest& request,
                                                        std::span<uint8_t> answer) {
  // the request buffer bounds every answer, whatever the hub returns
  const size_t room = std::min({answer.size(), request_.size(), static_cast<size_t>(request.length)});
  std::fill(request_.begin(), request_.end(), uint8_t{0});
  auto returned = topology_.PortDescriptorRequest(route.hub, route.port, request, std::span(request_).first(room));
  if (!returned) return std::nullopt;
  const size_t n = std::min(*returned, room);
  std::copy_n(request_.begin(), n, answer.begin());
  return n;
}

bool HubWalk::SendCommandThroughHub(const HubRoute& route, const drive::Cdb12& cdb, uint8_t* data, uint32_t length,
                                    int direction) {
  if (length > kMaxHubRouteData || (length != 0 && data == nullptr)) return false;
  const bool out = direction == drive::kDirOut && length != 0;
  const bool in = direction == drive::kDirIn && length != 0;
  if (length != 0 && !out && !in) return false;
  // a command without data travels as the layer sends it: data in, length 0
  std::array<uint8_t, kWrapperSize> wrapper{};
  PutLe32(wrapper.data(), kWrapperSignature);
  PutLe32(wrapper.data() + kWrapperLength, length);
  wrapper[kWrapperFlags] = out ? 0 : kWrapperDataIn;
  wrapper[kWrapperCdbLength] = static_cast<uint8_t>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), wrapper.begin() + kWrapperCdb);

  // the answers of the steps other than data in are not looked at; a data-out step asks for up to
  // 256 bytes (its length carries the offset's high byte)
  std::array<uint8_t, kRequestBufferSize> ignored{};
  auto step = [&](uint16_t value, uint16_t index, uint16_t wLength) {
    return SendHubDescriptorRequest(route, {value, index, wLength},
                                    std::span(ignored).first(std::min<size_t>(wLength, ignored.size())))
        .has_value();
  };
  if (!step(kStepStart, 0, 1)) return false;
  for (size_t i = 0; i < kWrapperSteps; ++i) {
    const size_t at = kWrapperLength + kWrapperBytesPerStep * i;
    if (!step(static_cast<uint16_t>(kStepWrapper | wrapper[at]), static_cast<uint16_t>(wrapper[at + 1] | wrapper[at + 2] << 8),
              static_cast<uint16_t>(i + 1))) {
      return false;
    }
  }
  for (uint32_t offset = 0; out && offset < length; offset += 2) {
    const uint8_t second = offset + 1 < length ? data[offset + 1] : 0;
    if (!step(static_cast<uint16_t>(kStepDataOut | (offset & 0xFF)), static_cast<uint16_t>(data[offset] | second << 8),
              static_cast<uint16_t>((offset >> 8) + 1))) {
      return false;
    }
  }
  if (!step(kStepExecute, 0, 1)) return false;
  for (uint32_t offset = 0; in && offset < length; offset += kDataInChunk) {
    const uint16_t chunk = static_cast<uint16_t>(std::min(kDataInChunk, length - offset));
    // a short chunk leaves the caller's data incomplete
    if (SendHubDescriptorRequest(route, {kStepDataIn, static_cast<uint16_t>(offset), chunk},
                                 std::span(data + offset, chunk)) != chunk) {
      return false;
    }
  }
  std::array<uint8_t, kStatusSize> status{};
  auto returned = SendHubDescriptorRequest(route, {kStepStatus, 0, kStatusSize}, status);
  return returned == kStatusSize && TunnelStatusPassed(status);
}

PortAssignment HubWalk::AssignPortsByHub(bool cob) {
  layer_.SetCobFlag(cob);
  layer_.SetHubRouting(true);
  WalkHostControllers();
  layer_.SetHubRouting(false);
  routes_.clear();

  const TestDeviceTable& table = layer_.Table();
  PortAssignment result;
  result.hubPortCount = table.hubPortCount;
  result.tagged = tagged_;
  if (tagged_ == 0) {
    // Hubs that cannot be read (or a system without them) number nothing: the disks keep the
    // order they were found in rather than the run losing them all.
    result.keptEnumerationOrder = true;
    result.notes.push_back("The hub walk numbered no disk: the ports keep the order the disks were found in.");
    return result;
  }

  const size_t numbered = cob ? kDeviceSlots : std::min<size_t>(table.hubPortCount, kDeviceSlots);
  std::array<std::optional<uint8_t>, kDeviceSlots> from{};
  std::array<std::vector<uint8_t>, kDeviceSlots> claims;  // the slots whose disks answered each tag
  std::vector<std::pair<uint8_t, std::string>> refused;
  for (size_t slot = 0; slot < kDeviceSlots; ++slot) {
    if (!table.handles[slot]) continue;
    if (slot >= numbered) {
      refused.emplace_back(static_cast<uint8_t>(slot), "the hub walk numbered fewer ports");
      continue;
    }
    const uint32_t handle = *table.handles[slot];
    const uint32_t reach = !table.realHandlesFlag && handle == 0 ? drive::kAspiAddressZero : handle;
    uint8_t tag = 0;
    if (!CmdReadDeviceTag(drive::DiskLink(layer_.Sender(), reach), &tag)) {
      refused.emplace_back(static_cast<uint8_t>(slot), "its port number cannot be read");
    } else if (tag >= kDeviceSlots) {
      refused.emplace_back(static_cast<uint8_t>(slot), FormatText("it answers port number %u, which no port has", {tag}));
    } else {
      claims[tag].push_back(static_cast<uint8_t>(slot));
    }
  }
  for (size_t tag = 0; tag < kDeviceSlots; ++tag) {
    if (claims[tag].size() == 1) {
      from[tag] = claims[tag].front();
      continue;
    }
    // two disks with one number: neither can be told to be the one in that socket
    for (uint8_t slot : claims[tag]) {
      refused.emplace_back(slot, FormatText("another disk answers its port number %u as well", {tag}));
    }
  }
  std::sort(refused.begin(), refused.end());
  for (const auto& [slot, why] : refused) {
    result.notes.push_back(FormatText("The disk %s is left out: %s.", {DiskName(table, slot), why}));
  }
  layer_.ArrangeSlots(from);
  return result;
}

}  // namespace zql::mptest
