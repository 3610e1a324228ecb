/*
 * Turns USB hub names and port paths into one another and holds the one service through which the
 * tree is read. TopologyNumber judges every number in a name; IsPortPath and RootHubBus rest on
 * it, and ChildPortPath and ParentHubPort rest on those, so a malformed name comes back as an
 * empty string or nullopt. One mutex guards the service pointer and the list of replaced services,
 * but not the calls later made on the service.
 */
#include "platform/usb_topology.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "platform/text_format.h"

namespace zql::platform {

namespace {

constexpr std::string_view kRootHubPrefix = "usb";

// "1-2.3" passes as 1, then 2, then 3. "1-", "1-2." and "1-2-3" fail, because an empty piece or
// one with a dash in it is no number.
bool IsPortPath(std::string_view name) {
  size_t dash = name.find('-');
  if (dash == std::string_view::npos || !TopologyNumber(name.substr(0, dash))) return false;
  std::string_view ports = name.substr(dash + 1);
  while (true) {
    size_t dot = ports.find('.');
    // Without a dot left, substr takes the whole rest, so the last port is checked too before the
    // loop ends.
    if (!TopologyNumber(ports.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    ports.remove_prefix(dot + 1);
  }
}

// Without a station, and before the Linux backend is installed, no USB tree is seen.
class NoUsbTopology : public UsbTopologyService {
 public:
  std::vector<std::string> HostControllers() override { return {}; }
  std::optional<std::string> RootHubName(std::string_view) override { return std::nullopt; }
  std::optional<UsbHubNode> HubNode(std::string_view) override { return std::nullopt; }
  std::optional<UsbPortConnection> PortConnection(std::string_view, uint32_t) override { return std::nullopt; }
  std::optional<UsbHubPort> PortOfDriveLetter(char) override { return std::nullopt; }
  std::optional<uint32_t> PortConnectionStatus(std::string_view, uint32_t) override { return std::nullopt; }
  std::optional<size_t> PortDescriptorRequest(std::string_view, uint32_t, const UsbDescriptorRequest&,
                                              std::span<uint8_t>) override {
    return std::nullopt;
  }
};

std::mutex g_usbMu;
std::shared_ptr<UsbTopologyService> g_usbService;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<UsbTopologyService>> g_usbRetired;

}  // namespace

std::optional<uint32_t> TopologyNumber(std::string_view text) {
  // isdigit is undefined for negative values, hence the unsigned char.
  const bool allDigits = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
  if (!allDigits) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still overflow: "4294967296" is refused here, "4294967295" passes.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<uint32_t> RootHubBus(std::string_view hubName) {
  if (hubName.substr(0, kRootHubPrefix.size()) != kRootHubPrefix) return std::nullopt;
  return TopologyNumber(hubName.substr(kRootHubPrefix.size()));
}

std::string RootHubName(uint32_t bus) { return FormatText("%s%u", {kRootHubPrefix, bus}); }

std::string ChildPortPath(std::string_view hubName, uint32_t port) {
  if (auto bus = RootHubBus(hubName)) return FormatText("%u-%u", {*bus, port});
  if (IsPortPath(hubName)) return FormatText("%s.%u", {hubName, port});
  return {};
}

std::optional<UsbHubPort> ParentHubPort(std::string_view portPath) {
  if (!IsPortPath(portPath)) return std::nullopt;
  // The last dot parts the port from its hub: "1-2.3.4" gives hub "1-2.3" and port 4.
  size_t dot = portPath.rfind('.');
  if (dot != std::string_view::npos) {
    // IsPortPath has already parsed this piece, so the optional holds a value.
    return UsbHubPort{std::string(portPath.substr(0, dot)), *TopologyNumber(portPath.substr(dot + 1))};
  }
  size_t dash = portPath.find('-');
  return UsbHubPort{RootHubName(*TopologyNumber(portPath.substr(0, dash))),
                    *TopologyNumber(portPath.substr(dash + 1))};
}

UsbTopologyService& UsbTopology() {
  std::lock_guard lock(g_usbMu);
  // Runs on first use and also after SetUsbTopology was given null.
  if (!g_usbService) g_usbService = std::make_shared<NoUsbTopology>();
  return *g_usbService;
}

void SetUsbTopology(std::shared_ptr<UsbTopologyService> service) {
  std::lock_guard lock(g_usbMu);
  if (g_usbService) g_usbRetired.push_back(g_usbService);
  g_usbService = std::move(service);
}

}  // namespace zql::platform
