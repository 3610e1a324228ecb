/*
 * Runs the Linux USB topology over a fake device tree, so hubs, ports and disks exist without
 * hardware. A test builds a FakeUsbTree, opens a LinuxUsbTopology on its Sys() folder and asks
 * about a hub name and port number. Two helpers are handed in as functions: one finds the port
 * path of a drive letter, the other carries out control transfers. FakeUsbfs plays the second,
 * giving prepared answers and recording each request, so a test can also prove that nothing was
 * sent.
 */
#include "platform/linux/usb_topology_linux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/linux_storage.h"
#include "platform/tests/fake_usb_tree.h"

namespace {

using namespace zql::platform;
using zql::platform::testing::FakeUsbTree;

// Passes no letter lookup, so a topology made here can answer about hubs and ports but knows no
// drive letters.
LinuxUsbTopology TopologyOf(const FakeUsbTree& tree) { return LinuxUsbTopology(tree.Sys(), nullptr); }

// A device on a root hub is named bus-port, and each deeper level adds a dot and a port: port 2 of
// usb1 is 1-2, and port 3 of that is 1-2.3. ParentHubPort must undo this, turning the bare bus
// number back into usb1.
TEST(LinuxUsbTopologyNames, ChildAndParentOfPortPaths) {
  struct Case {
    const char* hub;
    uint32_t port;
    const char* child;
  };
  for (const Case& c : {Case{"usb1", 2, "1-2"}, Case{"usb12", 3, "12-3"}, Case{"1-2", 3, "1-2.3"},
                        Case{"3-1.4", 1, "3-1.4.1"}}) {
    SCOPED_TRACE(c.child);
    EXPECT_EQ(ChildPortPath(c.hub, c.port), c.child);
    auto parent = ParentHubPort(c.child);
    ASSERT_TRUE(parent);
    EXPECT_EQ(*parent, (UsbHubPort{c.hub, c.port}));
  }
  // Both directions must reject these: names with a part missing, letters for numbers, an
  // interface name (1-2:1.0), a block device name, and a port number too large for 32 bits.
  for (const char* bad : {"", "usb", "usbx", "1", "1-", "-2", "1-2.", "1-a", "1-2:1.0", "sdb", "1-99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ChildPortPath(bad, 1), "");
    EXPECT_FALSE(ParentHubPort(bad));
  }
}

// The buses are added out of order, and a sort by text would put usb10 before usb2. The hub 1-1 is
// in the tree but must not count as a controller.
TEST(LinuxUsbTopology, ControllersAreTheBusesInNumberOrder) {
  FakeUsbTree tree;
  tree.AddRootHub(10, 2);
  tree.AddRootHub(2, 4);
  tree.AddRootHub(1, 4);
  tree.AddHub("1-1", 4);
  LinuxUsbTopology topology = TopologyOf(tree);
  EXPECT_EQ(topology.HostControllers(), (std::vector<std::string>{"usb1", "usb2", "usb10"}));
  EXPECT_EQ(topology.RootHubName("usb2"), "usb2");
  EXPECT_FALSE(topology.RootHubName("usb3"));
  EXPECT_FALSE(topology.RootHubName("1-1"));
}

TEST(LinuxUsbTopology, HubsAndPortsAsTheWalkSeesThem) {
  FakeUsbTree tree;
  tree.AddRootHub(1, 2);
  tree.AddHub("1-1", 7, "Seven Port Hub");
  tree.AddDisk("1-1.3");
  tree.AddDisk("1-1.5", "");
  tree.AddHub("1-1.7", 4);
  tree.AddDisk("1-2");
  LinuxUsbTopology topology = TopologyOf(tree);

  ASSERT_TRUE(topology.HubNode("usb1"));
  EXPECT_EQ(topology.HubNode("usb1")->portCount, 2u);
  ASSERT_TRUE(topology.HubNode("1-1"));
  EXPECT_EQ(topology.HubNode("1-1")->portCount, 7u);
  EXPECT_FALSE(topology.HubNode("1-1.3")) << "a disk is no hub";
  EXPECT_FALSE(topology.HubNode("1-4")) << "nothing there";

  // The fields after readable have defaults, so a row for an unreadable port can end at false.
  struct Case {
    const char* hub;
    uint32_t port;
    bool readable;
    bool connected = false;
    bool isHub = false;
    const char* description = "";
    const char* childHub = "";
  };
  const Case cases[] = {
      {"usb1", 1, true, true, true, "Seven Port Hub", "1-1"},
      {"usb1", 2, true, true, false, "USB DISK", ""},
      {"1-1", 1, true, false, false, "", ""},
      {"1-1", 3, true, true, false, "USB DISK", ""},
      {"1-1", 5, true, true, false, "USB device abcd:1234", ""},  // no product string
      {"1-1", 7, true, true, true, "USB2.0 Hub", "1-1.7"},
      {"1-1", 0, false},
      {"1-1", 8, false},    // past the hub's ports
      {"1-1.3", 1, false},  // not a hub
      {"9-9", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hub << " port " << c.port);
    auto connection = topology.PortConnection(c.hub, c.port);
    ASSERT_EQ(connection.has_value(), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(connection->connected, c.connected);
    EXPECT_EQ(connection->isHub, c.isHub);
    EXPECT_EQ(connection->description, c.description);
    EXPECT_EQ(connection->childHubName, c.childHub);
  }

  // The same topology is asked again after the removal, so an answer kept from before would fail.
  // The port itself still exists and must read as unconnected, not as missing.
  tree.Remove("1-1.3");
  auto gone = topology.PortConnection("1-1", 3);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->connected);
}

TEST(LinuxUsbTopology, DriveLetterIsPairedWithThePortItsDiskIsPluggedInto) {
  FakeUsbTree tree;
  tree.AddRootHub(1, 2);
  tree.AddHub("1-1", 4);
  tree.AddBlockDisk("1-1.3", "sdb", "sg1");
  tree.AddBlockDisk("1-2", "sdc", "sg2");
  // The lookup below captures this shared pointer by value, so the storage lives as long as the
  // topology's copy of the function.
  auto storage = std::make_shared<LinuxStorage>(tree.StorageOptions());
  // One bit per letter with A at bit 0, so the two disks give a mask of 6.
  ASSERT_EQ(storage->LogicalDrives(), (1u << 1) | (1u << 2));  // B and C
  LinuxUsbTopology topology(tree.Sys(), [storage](char letter) { return storage->PortPathOfLetter(letter); });

  EXPECT_EQ(topology.PortOfDriveLetter('B'), (UsbHubPort{"1-1", 3}));
  // The disk at 1-2 sits directly on the bus, so its hub is the root hub usb1.
  EXPECT_EQ(topology.PortOfDriveLetter('C'), (UsbHubPort{"usb1", 2}));
  EXPECT_FALSE(topology.PortOfDriveLetter('D')) << "a letter never given";
  EXPECT_FALSE(TopologyOf(tree).PortOfDriveLetter('B')) << "without the storage backend nothing is known";
}

// Control transfers as the usbfs nodes of a fake tree answer them: each node's answer, and every
// transfer recorded.
struct FakeUsbfs {
  // The buffer size is kept beside the setup packet so a test can check that the length asked for
  // fits the memory offered.
  struct Transfer {
    std::string node;
    UsbControlSetup setup;
    size_t buffer = 0;
  };
  std::map<std::string, std::vector<uint8_t>> answers;  // by node path relative to the dev root
  size_t claimed = 0;                                   // 0: the answer's size; else this count
  std::vector<Transfer> transfers;
  std::filesystem::path devRoot;

  // The returned function holds a pointer to this object, which must outlive any topology using
  // it. Changes to answers or claimed take effect at the next transfer.
  UsbControlFn Fn() {
    return [this](const std::filesystem::path& node, const UsbControlSetup& setup, std::span<uint8_t> data)
               -> std::optional<size_t> {
      const std::string name = node.lexically_relative(devRoot).string();
      // Recorded before the lookup, so a refused transfer counts as sent too.
      transfers.push_back({name, setup, data.size()});
      auto it = answers.find(name);
      if (it == answers.end()) return std::nullopt;
      // The copy stops at the end of the buffer, but the count returned next may be larger, as
      // from a device that reports more than was asked for.
      std::memcpy(data.data(), it->second.data(), std::min(data.size(), it->second.size()));
      return claimed != 0 ? claimed : it->second.size();
    };
  }
};

TEST(LinuxUsbTopology, DescriptorRequestGoesToThePortsDeviceAndItsAnswerIsBounded) {
  FakeUsbTree tree;
  tree.AddRootHub(1, 2);        // device 1
  tree.AddHub("1-1", 4);        // device 2
  tree.AddDisk("1-1.3");        // device 3
  FakeUsbfs usbfs;
  usbfs.devRoot = tree.Sys().parent_path() / "dev";
  usbfs.answers["bus/usb/001/003"] = std::vector<uint8_t>(40, 0x5A);
  LinuxUsbTopology topology(tree.Sys(), nullptr, usbfs.devRoot, usbfs.Fn());

  std::vector<uint8_t> answer(64, 0);
  // The braces give value, index and length; the request type and code checked below are filled in
  // by the topology.
  auto got = topology.PortDescriptorRequest("1-1", 3, {0x03FF, 0x0409, 16}, answer);
  ASSERT_EQ(got, 16u) << "a device sending more than asked for is cut to the request";
  ASSERT_EQ(usbfs.transfers.size(), 1u);
  EXPECT_EQ(usbfs.transfers[0].node, "bus/usb/001/003");
  EXPECT_EQ(usbfs.transfers[0].setup.requestType, 0x80);
  EXPECT_EQ(usbfs.transfers[0].setup.request, 0x06);
  EXPECT_EQ(usbfs.transfers[0].setup.value, 0x03FF);
  EXPECT_EQ(usbfs.transfers[0].setup.index, 0x0409);
  EXPECT_EQ(usbfs.transfers[0].setup.length, 16);
  EXPECT_EQ(answer[15], 0x5A);
  EXPECT_EQ(answer[16], 0) << "nothing past the request";

  // A buffer smaller than the request bounds what is asked for and what is counted, even when
  // the transfer claims more.
  usbfs.claimed = 200;
  std::vector<uint8_t> small(8, 0);
  // The result is the smallest of 18 asked for, 8 in the buffer and 200 claimed. Returning 200
  // would lead the caller past the end of its buffer.
  EXPECT_EQ(topology.PortDescriptorRequest("1-1", 3, {0x0200, 0, 18}, small), 8u);
  EXPECT_EQ(usbfs.transfers.back().setup.length, 8);
  EXPECT_EQ(usbfs.transfers.back().buffer, 8u);

  // Nothing is sent where there is no device to take it.
  const size_t sent = usbfs.transfers.size();
  // In turn: an empty port, a port past the hub's four, a disk used as a hub, and a hub that does
  // not exist.
  for (auto [hub, port] : {std::pair{"1-1", 1u}, std::pair{"1-1", 9u}, std::pair{"1-1.3", 1u}, std::pair{"7-1", 1u}}) {
    SCOPED_TRACE(::testing::Message() << hub << " port " << port);
    EXPECT_FALSE(topology.PortDescriptorRequest(hub, port, {0x0100, 0, 18}, answer));
  }
  EXPECT_EQ(usbfs.transfers.size(), sent);
  // A device whose node refuses the transfer.
  usbfs.answers.clear();
  // A refusal must come back as no value; a count of 0 would fail here.
  EXPECT_FALSE(topology.PortDescriptorRequest("1-1", 3, {0x0100, 0, 18}, answer));
}

TEST(LinuxUsbTopology, ConnectionStatusTellsAFailedEnumerationFromAnEmptyPort) {
  FakeUsbTree tree;
  tree.AddRootHub(2, 2);  // 2/001
  tree.AddHub("2-1", 4);  // 2/002
  tree.AddDisk("2-1.1");  // 2/003
  FakeUsbfs usbfs;
  usbfs.devRoot = tree.Sys().parent_path() / "dev";
  LinuxUsbTopology topology(tree.Sys(), nullptr, usbfs.devRoot, usbfs.Fn());

  // The hub's port status: the connection bit set (a device the kernel did not set up).
  usbfs.answers["bus/usb/002/002"] = {0x01, 0x01, 0x00, 0x00};
  EXPECT_EQ(topology.PortConnectionStatus("2-1", 1), kUsbPortConnected);
  // Port 1 has a device in the tree and port 2 has none, so for port 2 the hub's own status bit
  // decides.
  EXPECT_EQ(topology.PortConnectionStatus("2-1", 2), kUsbPortEnumerationFailed);
  // This reference points into the vector of transfers and may dangle once another is recorded, so
  // it is used up before the next status call.
  const auto& ask = usbfs.transfers.back();
  EXPECT_EQ(ask.node, "bus/usb/002/002");
  EXPECT_EQ(ask.setup.requestType, 0xA3);
  EXPECT_EQ(ask.setup.request, 0x00);
  EXPECT_EQ(ask.setup.index, 2);
  EXPECT_EQ(ask.setup.length, 4);
  EXPECT_EQ(topology.PortConnectionStatus("usb2", 2), kUsbPortEmpty) << "the root hub's node does not answer";
  // Only the first byte differs from the earlier answer, so the connection bit alone turns the
  // result to empty.
  usbfs.answers["bus/usb/002/002"] = {0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(topology.PortConnectionStatus("2-1", 2), kUsbPortEmpty);
  usbfs.answers["bus/usb/002/002"] = {0x01, 0x01};  // a short answer proves nothing
  EXPECT_EQ(topology.PortConnectionStatus("2-1", 2), kUsbPortEmpty);
  // A port past the hub's four and a disk used as a hub give no value, which is distinct from
  // empty.
  EXPECT_FALSE(topology.PortConnectionStatus("2-1", 5));
  EXPECT_FALSE(topology.PortConnectionStatus("2-1.1", 1));
}

}  // namespace
