// The test tool's hub walk over a USB tree whose every answer comes from the input: controller
// and hub names, port counts, connection states, and the descriptors and tunnel answers of the
// devices, with sizes that claim anything. The walk ends, reads no answer past what it asked
// for, numbers no more than 255 ports, and a descriptor judged alone never reads past its bytes.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "drive/scsi_sender.h"
#include "fuzz/fuzz_support.h"
#include "mptest/device_layer.h"
#include "mptest/hub_walk.h"
#include "platform/usb_topology.h"

namespace {

using namespace zql;

class InputTopology : public platform::UsbTopologyService {
 public:
  explicit InputTopology(fuzz::ByteReader in) : in_(in) {}

  std::vector<std::string> HostControllers() override {
    std::vector<std::string> names;
    for (uint8_t n = Byte() % 4; n > 0; --n) names.push_back(Name());
    return names;
  }
  std::optional<std::string> RootHubName(std::string_view) override {
    if (Byte() % 4 == 0) return std::nullopt;
    return Name();
  }
  std::optional<platform::UsbHubNode> HubNode(std::string_view) override {
    if (Byte() % 8 == 0) return std::nullopt;
    return platform::UsbHubNode{Word32()};
  }
  std::optional<platform::UsbPortConnection> PortConnection(std::string_view, uint32_t) override {
    const uint8_t kind = Byte();
    if (kind % 8 == 0) return std::nullopt;
    platform::UsbPortConnection c;
    c.connected = (kind & 1) != 0;
    c.isHub = (kind & 2) != 0;
    if (c.isHub) c.childHubName = Name();
    return c;
  }
  std::optional<platform::UsbHubPort> PortOfDriveLetter(char) override { return std::nullopt; }
  std::optional<uint32_t> PortConnectionStatus(std::string_view, uint32_t) override {
    const uint8_t status = Byte();
    if (status == 0xFF) return std::nullopt;
    return status % 4;
  }
  std::optional<size_t> PortDescriptorRequest(std::string_view, uint32_t, const platform::UsbDescriptorRequest&,
                                              std::span<uint8_t> answer) override {
    const uint8_t how = Byte();
    if (how % 8 == 0) return std::nullopt;
    const uint8_t* bytes = nullptr;
    const size_t n = std::min<size_t>(answer.size(), Byte());
    if (in_.Take(n, &bytes)) std::memcpy(answer.data(), bytes, n);
    // the count a device claims is anything at all
    return (how & 1) != 0 ? Word32() : n;
  }

  bool Done() const { return in_.left == 0; }

 private:
  uint8_t Byte() {
    const uint8_t* b = nullptr;
    return in_.Take(1, &b) ? *b : 0;
  }
  uint32_t Word32() {
    const uint8_t* b = nullptr;
    if (!in_.Take(4, &b)) return 0;
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) | static_cast<uint32_t>(b[3]) << 24;
  }
  // Names from a few fixed ones (so that hubs repeat and loops are tried) or from the input,
  // up to 300 bytes, past the walk's cap.
  std::string Name() {
    const uint8_t pick = Byte();
    static const char* const kNames[] = {"usb1", "1-1", "1-1.2", "usb2"};
    if (pick < 0xC0) return kNames[pick % 4];
    const uint8_t* b = nullptr;
    const size_t n = std::min(pick == 0xFF ? size_t{300} : size_t{Byte()}, in_.left);
    if (!in_.Take(n, &b)) return {};
    return std::string(reinterpret_cast<const char*>(b), n);
  }

  fuzz::ByteReader in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // the descriptors judged alone, at exactly the size the input has
  mptest::ConfigurationShowsStorage(std::span(data, size));
  mptest::StringFfShowsFamily(std::span(data, size));
  mptest::TunnelStatusPassed(std::span(data, size));
  if (auto name = mptest::CheckedHubName(fuzz::AsText(data, size))) {
    if (name->size() > mptest::kMaxHubNameLength) __builtin_trap();
  }

  InputTopology topology(fuzz::ByteReader{data, size});
  drive::ScsiSender sender;
  mptest::DeviceLayer layer(sender);
  mptest::HubWalk walk(layer, topology);
  const mptest::PortAssignment result = walk.AssignPortsByHub(size > 0 && (data[0] & 1) != 0);
  if (result.tagged > 0 && result.keptEnumerationOrder) __builtin_trap();
  if (layer.Table().hubRoutingFlag) __builtin_trap();
  return 0;
}
