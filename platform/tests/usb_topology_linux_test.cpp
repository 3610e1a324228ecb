#include "platform/linux/usb_topology_linux.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/linux/linux_storage.h"
#include "platform/tests/fake_usb_tree.h"

namespace {

using namespace zql::platform;
using zql::platform::testing::FakeUsbTree;

LinuxUsbTopology TopologyOf(const FakeUsbTree& tree) { return LinuxUsbTopology(tree.Sys(), nullptr); }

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
  for (const char* bad : {"", "usb", "usbx", "1", "1-", "-2", "1-2.", "1-a", "1-2:1.0", "sdb", "1-99999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ChildPortPath(bad, 1), "");
    EXPECT_FALSE(ParentHubPort(bad));
  }
}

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
  auto storage = std::make_shared<LinuxStorage>(tree.StorageOptions());
  ASSERT_EQ(storage->LogicalDrives(), (1u << 1) | (1u << 2));  // B and C
  LinuxUsbTopology topology(tree.Sys(), [storage](char letter) { return storage->PortPathOfLetter(letter); });

  EXPECT_EQ(topology.PortOfDriveLetter('B'), (UsbHubPort{"1-1", 3}));
  EXPECT_EQ(topology.PortOfDriveLetter('C'), (UsbHubPort{"usb1", 2}));
  EXPECT_FALSE(topology.PortOfDriveLetter('D')) << "a letter never given";
  EXPECT_FALSE(TopologyOf(tree).PortOfDriveLetter('B')) << "without the storage backend nothing is known";
}

}  // namespace
