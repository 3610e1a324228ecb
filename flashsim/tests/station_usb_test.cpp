/*
 * Builds stations from short station files and checks the USB side that a host would see: the hub
 * tree, port status and descriptors, plug events and the network adapter's address. The tests of
 * these services put them over a Station from Make, so a later Plug or Unplug on the station has
 * to show through a service built earlier. TunnelHost plays the host end of a command tunnel made
 * of descriptor requests, and its INQUIRY answer is compared with the same command run straight on
 * the station. The key tests hand text to ParseStationConfig and look for the wanted message
 * within the error.
 */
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

// One bit for a drive letter, counted from A as in the event masks: 'D' gives 1 << 3, which is 8.
// The letter must be upper case, since 'a' would already shift a 32-bit value by 32, which is
// undefined.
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
  // A root hub has no section of its own, and the counts expected here equal the highest root port
  // in use: 1-2 gives usb1 two ports, 3-4 gives usb3 four. Hub 1-1 has no ports key and gets the
  // default. 1-1.3 is a path in use, but a disk's, so it is no hub node.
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
    // Two kinds of nothing are kept apart: nullopt where the hub or port number does not exist, a
    // default UsbPortConnection where the port exists and is empty.
    std::optional<UsbPortConnection> expected;
  };
  const UsbPortConnection empty;
  // Index 4 is tester1, which comes after the four disks in config().disks. Among the units, disk1
  // alone sets inquiry strings, so the other descriptions are put together from the parsed config.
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
  // With connected false, a row for a disk or tester is turned into the empty port, while hub rows
  // and nullopt rows stand. That lets one table serve before and after the unplugging.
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
  // A root port's hub is named after its bus, so 3-4 becomes usb3 port 4, while 1-1.3 splits at
  // the dot into hub 1-1, port 3. The sixth row puts the first disk's letter in lower case and
  // expects the same port.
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
  // The topology was built while the units were plugged, so it has to ask the station for the plug
  // state at each call.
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
  // Section and key names are read without regard to case, and hub1 comes out first though HUB2
  // stands first in the text. The hub at 1-3.2 is accepted without a section for a hub at 1-3.
  auto config = ParseStationConfig(platform::IniFile::Parse("[HUB2]\nport = 2-1\n[hub1]\nPORT = 1-3.2\nports = 7\n"), nullptr);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->hubs, (std::vector<HubConfig>{{"1-3.2", 7, {}}, {"2-1", kDefaultHubPorts, {}}}));
}

// An older disk, a foreign mass-storage unit (its own string 0xFF) and a disk of a later
// generation on one hub, whose port 4 holds a device that failed to enumerate.
constexpr std::string_view kOlderTree = R"(
[station]
seed = 1
[hub1]
port = 1-1
ports = 5
failed_ports = 4
[disk1]
chip = 0x10
flash_id = 98 75
blocks = 512
pages = 32
page_size = 512
capacity = 4096
hub_port = 1-1.1
[disk2]
chip = 0x10
flash_id = 98 75
blocks = 512
pages = 32
page_size = 512
hub_port = 1-1.2
usb_string_ff = XQ DISK
inquiry_tag = XQDSK
[disk3]
chip = 0x91
flash_id = 98 DA 90 15 76
hub_port = 1-1.3
)";

using platform::UsbDescriptorRequest;

// The host side of the descriptor tunnel, written here from the steps the disks take: start,
// the wrapper by threes, the data out by twos, execute, the data in by chunks, the status.
struct TunnelHost {
  StationUsbTopology& topology;
  uint32_t port;
  std::vector<UsbDescriptorRequest> sent;

  // Sends one request to the port; nullopt means that it stalled. The 256-byte answer buffer
  // exceeds the longest request made here, 128 bytes. `into` needs room for the bytes returned,
  // because the copy has no bound of its own.
  std::optional<size_t> Ask(uint16_t value, uint16_t index, uint16_t length, uint8_t* into = nullptr) {
    sent.push_back({value, index, length});
    std::vector<uint8_t> answer(256, 0xEE);
    auto n = topology.PortDescriptorRequest("1-1", port, {value, index, length}, answer);
    if (n && into) std::copy_n(answer.begin(), *n, into);
    return n;
  }

  // The status byte of the command's status wrapper; nullopt when a step stalls.
  std::optional<uint8_t> Run(const std::vector<uint8_t>& cdb, std::vector<uint8_t>& data, bool in) {
    // The command block wrapper of USB bulk-only transport: signature, tag (left zero), data
    // length from byte 8, direction at 12, LUN at 13, CDB length at 14, CDB from 15. That leaves
    // 16 bytes for the CDB; a longer one would run past the array.
    uint8_t wrapper[31] = {'U', 'S', 'B', 'C'};
    const uint32_t length = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) wrapper[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    wrapper[12] = in ? 0x80 : 0x00;
    wrapper[14] = 12;
    std::copy(cdb.begin(), cdb.end(), wrapper + 15);
    if (!Ask(0xF000, 0, 1)) return std::nullopt;
    for (int i = 0; i < 7; ++i) {
      // Seven requests carry wrapper bytes 8 to 28, three apiece: one in the value's low byte, two
      // in the index. The length field holds the step number, not a size. For 200 bytes in, step 1
      // is value 0xF1C8 with index 0, and step 2, which holds the direction byte, is value 0xF100
      // with index 0x0080.
      if (!Ask(uint16_t(0xF100 | wrapper[8 + 3 * i]), uint16_t(wrapper[9 + 3 * i] | wrapper[10 + 3 * i] << 8),
               uint16_t(i + 1))) {
        return std::nullopt;
      }
    }
    // The offset is split: its low eight bits go into the value, the rest plus one into the
    // length, which is therefore at least 1. The pair at offset 510 travels as value 0xF2FE,
    // length 2. An odd last byte is paired with a zero.
    for (size_t at = 0; !in && at < data.size(); at += 2) {
      const uint8_t second = at + 1 < data.size() ? data[at + 1] : 0;
      if (!Ask(uint16_t(0xF200 | (at & 0xFF)), uint16_t(data[at] | second << 8), uint16_t((at >> 8) + 1))) {
        return std::nullopt;
      }
    }
    if (!Ask(0xF400, 0, 1)) return std::nullopt;
    for (size_t at = 0; in && at < data.size(); at += 128) {
      const uint16_t chunk = uint16_t(std::min<size_t>(128, data.size() - at));
      // The offset goes into the index, so 200 bytes come as 128 at offset 0 and 72 at 128. An
      // empty optional is unequal to any number, so this comparison catches a stall as well as a
      // short chunk.
      if (Ask(0xF300, uint16_t(at), chunk, data.data() + at) != chunk) return std::nullopt;
    }
    uint8_t status[13] = {};
    // The status wrapper is 13 bytes long, and its last byte is the result: 0 for passed, 1 for
    // failed.
    if (Ask(0xF500, 0, 13, status) != 13u) return std::nullopt;
    if (status[0] != 'U' || status[1] != 'S' || status[2] != 'B' || status[3] != 'S') return std::nullopt;
    return status[12];
  }
};

TEST_F(StationUsbTest, PortsAnswerTheirDescriptorsAndStatus) {
  auto station = Make(kOlderTree);
  ASSERT_TRUE(station);
  StationUsbTopology topology(station);

  struct Case {
    uint32_t port;
    std::optional<uint32_t> status;
    std::optional<std::string> stringFf;  // nullopt: the request stalls
    bool storageInterface;
  };
  // Disk1 has no usb_string_ff key and is expected to answer VNDSK; disk2 answers with its key.
  // Port 6 lies past the hub's five ports and has no status, whereas port 5 exists and reports
  // empty.
  const Case cases[] = {
      {1, platform::kUsbPortConnected, "VNDSK", true},
      {2, platform::kUsbPortConnected, "XQ DISK", true},
      {3, platform::kUsbPortConnected, std::nullopt, true},
      {4, platform::kUsbPortEnumerationFailed, std::nullopt, false},
      {5, platform::kUsbPortEmpty, std::nullopt, false},
      {6, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(topology.PortConnectionStatus("1-1", c.port), c.status);
    uint8_t config[64] = {};
    // Value 0x0200 asks for the configuration descriptor, and 18 bytes hold its own 9 and the 9 of
    // the first interface. Bytes 14 to 16 are then the interface's class, subclass and protocol:
    // mass storage, SCSI, bulk-only.
    auto n = topology.PortDescriptorRequest("1-1", c.port, {0x0200, 0, 18}, config);
    ASSERT_EQ(n.has_value(), c.storageInterface);
    if (n) {
      EXPECT_EQ(*n, 18u);
      EXPECT_GT(config[2] | config[3] << 8, 8);
      EXPECT_EQ((std::vector<uint8_t>{config[14], config[15], config[16]}), (std::vector<uint8_t>{8, 6, 0x50}));
      EXPECT_EQ(config[18], 0) << "nothing past the 18 bytes asked for";
    }
    uint8_t text[300] = {};
    // Value 0x03FF asks for string 0xFF. The text is expected at one byte a character, so VNDSK
    // makes 2 + 5 = 7 bytes; a standard USB string would take two bytes a character.
    auto got = topology.PortDescriptorRequest("1-1", c.port, {0x03FF, 0, 255}, text);
    ASSERT_EQ(got.has_value(), c.stringFf.has_value());
    if (got) {
      EXPECT_EQ(*got, 2 + c.stringFf->size());
      EXPECT_EQ(text[0], *got);
      EXPECT_EQ(text[1], 3);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 2), *got - 2), *c.stringFf);
    }
  }
  // The answer is bounded by the buffer as well as by the request.
  uint8_t small[4] = {};
  EXPECT_EQ(topology.PortDescriptorRequest("1-1", 1, {0x0200, 0, 18}, small), 4u);

  // Only the older firmware has the tunnel: the foreign unit and the later disk stall at its start.
  uint8_t ready = 0xEE;
  EXPECT_TRUE(topology.PortDescriptorRequest("1-1", 1, {0xF000, 0, 1}, {&ready, 1}));
  EXPECT_FALSE(topology.PortDescriptorRequest("1-1", 2, {0xF000, 0, 1}, {&ready, 1}));
  EXPECT_FALSE(topology.PortDescriptorRequest("1-1", 3, {0xF000, 0, 1}, {&ready, 1}));

  // Unplugged, the disk answers nothing.
  station->Unplug(0);
  EXPECT_EQ(topology.PortConnectionStatus("1-1", 1), platform::kUsbPortEmpty);
  EXPECT_FALSE(topology.PortDescriptorRequest("1-1", 1, {0x0200, 0, 18}, small));
}

TEST_F(StationUsbTest, TunnelRunsCommandsOnTheDisk) {
  auto station = Make(kOlderTree);
  ASSERT_TRUE(station);
  StationUsbTopology topology(station);
  TunnelHost host{topology, 1, {}};

  // Data in over several chunks: INQUIRY as the disk answers it straight.
  std::vector<uint8_t> inquiry(200, 0);
  const std::vector<uint8_t> inquiryCdb{0x12, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(host.Run(inquiryCdb, inquiry, true), 0);
  std::vector<uint8_t> direct(200, 0);
  ASSERT_TRUE(station->Execute(0, std::nullopt, inquiryCdb, DataDirection::In, direct.data(), 200));
  EXPECT_EQ(inquiry, direct);

  // Data out lands whole: a sector written and read back through the tunnel (after the power-on
  // unit attention is taken).
  const std::vector<uint8_t> ready(12, 0);
  // Repeats TEST UNIT READY until it passes, with a REQUEST SENSE after each failure to take the
  // pending condition, which could otherwise fail the write below. The limit of three keeps a disk
  // that stays unready from hanging the test.
  for (int i = 0; i < 3 && station->Execute(0, std::nullopt, ready, DataDirection::None, nullptr, 0)->status != 0; ++i) {
    std::vector<uint8_t> sense(18, 0);
    station->Execute(0, std::nullopt, std::vector<uint8_t>{0x03, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0}, DataDirection::In,
                     sense.data(), 18);
  }
  std::vector<uint8_t> sector(512);
  for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i * 7 + 1);
  // WRITE(10) of one sector at LBA 9. Its 512 bytes go out in 256 requests, so the offsets pass
  // 255 and the part kept in the length field is used; the READ(10) after it takes four chunks of
  // 128.
  ASSERT_EQ(host.Run({0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0, 0, 0}, sector, false), 0);
  std::vector<uint8_t> back(512, 0);
  ASSERT_EQ(host.Run({0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0, 0, 0}, back, true), 0);
  EXPECT_EQ(back, sector);

  // A command the disk refuses shows in the status, and so does a command without data.
  std::vector<uint8_t> none;
  EXPECT_EQ(host.Run({0xC7, 0x55, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, none, true), 1);
  EXPECT_EQ(host.Run({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, none, true), 0);
  // A wrapper asking for more than the tunnel carries fails without running.
  std::vector<uint8_t> huge(HubTunnel::kMaxData + 2, 0);
  const size_t before = station->TraceEntries().size();
  // Run gives nullopt on a stall or a short chunk, so a status of 1 also means that the tunnel
  // answered every data request in full for a command it did not run. The unchanged trace shows
  // that the disk did not get it.
  EXPECT_EQ(host.Run({0x28, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 0, 0}, huge, true), 1);
  EXPECT_EQ(station->TraceEntries().size(), before);
}

TEST_F(StationUsbTest, OlderKeysThatCannotBeRead) {
  struct Case {
    const char* ini;
    const char* error;
  };
  const Case cases[] = {
      {"[hub1]\nport = 1-1\nports = 4\nfailed_ports = 5\n", "[hub1] failed_ports: \"5\" is not a port of the hub"},
      {"[hub1]\nport = 1-1\nfailed_ports = 0\n", "[hub1] failed_ports: \"0\" is not a port"},
      {"[hub1]\nport = 1-1\nfailed_ports = 2, x\n", "[hub1] failed_ports: \"x\" is not a port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    std::string error;
    EXPECT_FALSE(ParseStationConfig(platform::IniFile::Parse(c.ini), &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  std::string error;
  // One character too many: a descriptor's length byte ends at 255 and two bytes are its header,
  // which leaves 253.
  const std::string longString = "[disk1]\nchip = 0x10\nflash_id = 98 75\nusb_string_ff = " + std::string(254, 'V') + "\n";
  EXPECT_FALSE(ParseStationConfig(platform::IniFile::Parse(longString), &error));
  EXPECT_NE(error.find("usb_string_ff: at most 253"), std::string::npos) << error;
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
  // Five calls give three pairs of events, since two of them change nothing. The node change
  // carries no letter; the event after it has the unit's bit.
  EXPECT_EQ(heard, (std::vector<DeviceEvent>{{DeviceEventKind::NodeChange, 0},
                                             {DeviceEventKind::RemoveComplete, disk2},
                                             {DeviceEventKind::NodeChange, 0},
                                             {DeviceEventKind::RemoveComplete, tester},
                                             {DeviceEventKind::NodeChange, 0},
                                             {DeviceEventKind::Arrival, disk2}}));

  // Destroying the service has to end its registration with the station. Disk2 is plugged in again
  // at this point, so the Unplug below is a real change that a leftover callback would record.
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
  // Colons, dashes and blanks all separate the bytes, hex digits may be in either case, and a
  // trailing comment is dropped. Without the key there is no adapter address, which differs from
  // an address of zeros.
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
