#include "flashsim/station_usb.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashsim/tests/station_fixture.h"

namespace zql::flashsim {
namespace {

using testing::StationTest;
using platform::DeviceEvent;
using platform::DeviceEventKind;
using platform::UsbHubNode;
using platform::UsbPortConnection;

uint32_t LetterBit(char letter) { return 1u << (letter - 'A'); }

// Two hubs on bus 1 (the second with seven ports and a hub of its own behind port 7), one disk
// straight on a root port of bus 3, a tester on the first hub.
constexpr std::string_view kTree = R"(
[station]
seed = 1
[hub1]
port = 1-1
[hub2]
port = 1-2 ; the seven-port one
ports = 7
[hub3]
port = 1-2.7
ports = 2
[disk1]
chip = 0x91
flash_id = 98 DA 90 15 76
hub_port = 1-1.3
inquiry_vendor = ZQL
inquiry_product = USB DISK
[disk2]
chip = 0x91
flash_id = 98 DA 90 15 76
hub_port = 1-2.5
[disk3]
chip = 0x91
flash_id = 98 DA 90 15 76
hub_port = 3-4
[disk4]
chip = 0x91
flash_id = 98 DA 90 15 76
[tester1]
tester_id = 0xF0
hub_port = 1-1.1
)";

class StationUsbTest : public StationTest {};

TEST_F(StationUsbTest, HubTreeFollowsTheStationFile) {
  auto station = Make(kTree);
  ASSERT_TRUE(station);
  StationUsbTopology topology(station);

  EXPECT_EQ(topology.HostControllers(), (std::vector<std::string>{"usb1", "usb3"}));
  EXPECT_EQ(topology.RootHubName("usb3"), "usb3");
  EXPECT_FALSE(topology.RootHubName("usb2"));
  struct NodeCase {
    const char* hub;
    std::optional<uint32_t> ports;
  };
  for (const NodeCase& c : {NodeCase{"usb1", 2}, NodeCase{"usb3", 4}, NodeCase{"1-1", 4}, NodeCase{"1-2", 7},
                            NodeCase{"1-2.7", 2}, NodeCase{"usb2", std::nullopt}, NodeCase{"1-1.3", std::nullopt}}) {
    SCOPED_TRACE(c.hub);
    auto node = topology.HubNode(c.hub);
    ASSERT_EQ(node.has_value(), c.ports.has_value());
    if (node) {
      EXPECT_EQ(node->portCount, *c.ports);
    }
  }

  struct PortCase {
    const char* hub;
    uint32_t port;
    std::optional<UsbPortConnection> expected;
  };
  const UsbPortConnection empty;
  const PortCase cases[] = {
      {"usb1", 1, UsbPortConnection{true, true, "USB hub", "1-1"}},
      {"usb1", 2, UsbPortConnection{true, true, "USB hub", "1-2"}},
      {"usb1", 3, std::nullopt},  // past the root hub's ports
      {"1-1", 1, UsbPortConnection{true, false, station->config().disks[4].inquiryVendor + " " +
                                                    station->config().disks[4].inquiryProduct, ""}},
      {"1-1", 2, empty},
      {"1-1", 3, UsbPortConnection{true, false, "ZQL USB DISK", ""}},
      {"1-1", 0, std::nullopt},
      {"1-1", 5, std::nullopt},
      {"1-2", 5, UsbPortConnection{true, false, station->config().disks[1].inquiryVendor + " " +
                                                    station->config().disks[1].inquiryProduct, ""}},
      {"1-2", 7, UsbPortConnection{true, true, "USB hub", "1-2.7"}},
      {"1-2.7", 1, empty},
      {"usb3", 4, UsbPortConnection{true, false, station->config().disks[2].inquiryVendor + " " +
                                                     station->config().disks[2].inquiryProduct, ""}},
      {"usb3", 1, empty},
      {"9-9", 1, std::nullopt},
  };
  auto check = [&](const PortCase& c, bool connected) {
    SCOPED_TRACE(::testing::Message() << c.hub << " port " << c.port);
    auto got = topology.PortConnection(c.hub, c.port);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) return;
    UsbPortConnection want = *c.expected;
    if (!connected && !want.isHub) want = empty;
    EXPECT_EQ(got->connected, want.connected);
    EXPECT_EQ(got->isHub, want.isHub);
    EXPECT_EQ(got->description, want.description);
    EXPECT_EQ(got->childHubName, want.childHubName);
  };
  for (const PortCase& c : cases) check(c, true);

  // A plugged unit's letter names the hub port of its hub_port path, in the names of the tree.
  struct LetterCase {
    char letter;
    std::optional<platform::UsbHubPort> port;
  };
  const LetterCase letters[] = {
      {station->DriveLetter(0), platform::UsbHubPort{"1-1", 3}},
      {station->DriveLetter(1), platform::UsbHubPort{"1-2", 5}},
      {station->DriveLetter(2), platform::UsbHubPort{"usb3", 4}},
      {station->DriveLetter(3), std::nullopt},  // plugged nowhere the tree shows
      {station->DriveLetter(4), platform::UsbHubPort{"1-1", 1}},
      {static_cast<char>(station->DriveLetter(0) - 'A' + 'a'), platform::UsbHubPort{"1-1", 3}},
      {'C', std::nullopt},
      {'Z', std::nullopt},
  };
  for (const LetterCase& c : letters) EXPECT_EQ(topology.PortOfDriveLetter(c.letter), c.port) << c.letter;

  // Unplugged units leave their ports empty; hubs stay.
  for (size_t i = 0; i < station->DiskCount(); ++i) station->Unplug(i);
  for (const PortCase& c : cases) check(c, false);
  for (const LetterCase& c : letters) EXPECT_FALSE(topology.PortOfDriveLetter(c.letter)) << c.letter;
}

TEST_F(StationUsbTest, WithoutHubsOrPortsThereIsNoTree) {
  auto station = Make("[disk1]\nchip = 0x91\nflash_id = 98 DA 90 15 76\n");
  ASSERT_TRUE(station);
  StationUsbTopology topology(station);
  EXPECT_TRUE(topology.HostControllers().empty());
  EXPECT_FALSE(topology.HubNode("usb1"));
}

TEST_F(StationUsbTest, HubAndAdapterKeysThatCannotBeRead) {
  struct Case {
    const char* ini;
    const char* error;
  };
  const Case cases[] = {
      {"[hub1]\nports = 4\n", "[hub1] port: missing"},
      {"[hub1]\nport = 1.2\n", "[hub1] port: expected a port path"},
      {"[hub1]\nport = 1-1\nports = 0\n", "[hub1] ports: expected a number from 1 to 255"},
      {"[hub1]\nport = 1-1\n[hub2]\nport = 1-1\n", "[hub2] port: another hub is plugged into 1-1"},
      {"[station]\nmac = 02:00:00:00:01\n", "[station] mac: expected six hexadecimal bytes"},
      {"[station]\nmac = 02:00:00:00:01:0g\n", "[station] mac: expected six hexadecimal bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    std::string error;
    auto config = ParseStationConfig(platform::IniFile::Parse(c.ini), &error);
    EXPECT_FALSE(config);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  auto config = ParseStationConfig(platform::IniFile::Parse("[HUB2]\nport = 2-1\n[hub1]\nPORT = 1-3.2\nports = 7\n"), nullptr);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->hubs, (std::vector<HubConfig>{{"1-3.2", 7}, {"2-1", kDefaultHubPorts}}));
}

TEST_F(StationUsbTest, PlugAndUnplugAreANodeChangeThenAnArrivalOrARemoval) {
  auto station = Make(kTree);
  ASSERT_TRUE(station);
  std::vector<DeviceEvent> heard;
  auto events = std::make_unique<StationDeviceEvents>(station);
  events->Subscribe([&](const DeviceEvent& e) { heard.push_back(e); });
  const uint32_t disk2 = LetterBit(station->DriveLetter(1));
  const uint32_t tester = LetterBit(station->DriveLetter(4));

  station->Unplug(1);
  station->Unplug(1);  // already out: nothing happens
  station->Plug(4);    // already in
  station->Unplug(4);
  station->Plug(1);
  EXPECT_EQ(heard, (std::vector<DeviceEvent>{{DeviceEventKind::NodeChange, 0},
                                             {DeviceEventKind::RemoveComplete, disk2},
                                             {DeviceEventKind::NodeChange, 0},
                                             {DeviceEventKind::RemoveComplete, tester},
                                             {DeviceEventKind::NodeChange, 0},
                                             {DeviceEventKind::Arrival, disk2}}));

  events.reset();
  heard.clear();
  station->Unplug(1);
  EXPECT_TRUE(heard.empty()) << "the station forgets a service that is gone";
}

TEST_F(StationUsbTest, NetworkAdapterFromTheStationFile) {
  struct Case {
    const char* mac;
    std::optional<std::vector<uint8_t>> expected;
  };
  for (const Case& c : {Case{"", std::nullopt}, Case{"mac = 02:00:5E:10:20:3f", std::vector<uint8_t>{2, 0, 0x5E, 0x10, 0x20, 0x3F}},
                        Case{"mac = 02-00-5E-10-20-3F ; dashes", std::vector<uint8_t>{2, 0, 0x5E, 0x10, 0x20, 0x3F}},
                        Case{"mac = 02 00 5E 10 20 3F", std::vector<uint8_t>{2, 0, 0x5E, 0x10, 0x20, 0x3F}}}) {
    SCOPED_TRACE(c.mac);
    auto station = Make(std::string("[station]\n") + c.mac + "\n");
    ASSERT_TRUE(station);
    EXPECT_EQ(StationNetwork(station).FirstAdapterAddress(), c.expected);
  }
}

}  // namespace
}  // namespace zql::flashsim
