// The hub walk and port pairing on the Linux backends, over a sysfs tree in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drive/hub_walk.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/usb_topology_linux.h"
#include "platform/tests/fake_usb_tree.h"
#include "platform/usb_topology.h"

namespace zql::drive {
namespace {

using platform::testing::FakeUsbTree;

class LinuxHubWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root hub with two hubs: sdb on 1-2.3 (position 6), sdc on 1-1.2 (position 1), and a
    // device of another kind on 1-1.1 (position 0) that no letter leads to.
    tree.AddRootHub(1, 2);
    tree.AddHub("1-1", 4);
    tree.AddHub("1-2", 4);
    tree.AddBlockDisk("1-2.3", "sdb", "sg1");
    tree.AddBlockDisk("1-1.2", "sdc", "sg2");
    tree.AddDisk("1-1.1", "Keyboard");
    storage = std::make_shared<platform::LinuxStorage>(tree.StorageOptions());
    ASSERT_EQ(storage->LogicalDrives(), (1u << ('B' - 'A')) | (1u << ('C' - 'A')));
    platform::SetUsbTopology(std::make_shared<platform::LinuxUsbTopology>(
        tree.Sys(), [s = storage](char letter) { return s->PortPathOfLetter(letter); }));
    walk.ClearPortMaps();
  }
  void TearDown() override {
    walk.ClearPortMaps();
    platform::SetUsbTopology(nullptr);
  }

  FakeUsbTree tree;
  std::shared_ptr<platform::LinuxStorage> storage;
  HubWalk walk;
};

TEST_F(LinuxHubWalk, EachDiskGetsThePortItIsPluggedInto) {
  walk.WalkHubs();
  const HubState& hubs = walk.State();
  EXPECT_EQ(hubs.hubCount, 2u);
  EXPECT_EQ(hubs.slots[0].name, "1-1");
  EXPECT_EQ(hubs.slots[1].name, "1-2");
  std::array<uint32_t, kPortPositions> present{};
  present[0] = present[1] = present[6] = 1;
  EXPECT_EQ(hubs.present, present);

  // The first present, untaken port would be 0 for both; the port paths say otherwise.
  EXPECT_EQ(walk.TakePortForDisk('B'), 6u);
  EXPECT_EQ(walk.TakePortForDisk('C'), 1u);
  EXPECT_EQ(walk.TakePortForDisk('C'), 1u) << "known for certain, whatever the taken mark says";
  EXPECT_EQ(walk.TakePortForDisk('D'), 0u) << "a letter with no known port falls back to the first free port";
  EXPECT_FALSE(walk.TakePortForDisk('E'));
}

// A hub plugged into a hub's port: its ports take that port's place among the sockets.
TEST_F(LinuxHubWalk, DiskBehindANestedHubTakesTheSocketOfItsPort) {
  tree.AddHub("1-2.4", 4);
  tree.AddBlockDisk("1-2.4.1", "sdd", "sg3");
  storage->LogicalDrives();
  walk.WalkHubs();
  EXPECT_EQ(walk.State().sockets[7], "1-2.4.1");
  EXPECT_EQ(walk.State().sockets[11], "");
  EXPECT_EQ(walk.TakePortForDisk('D'), 7u);
}

// Four 7-port boxes (a 4-port hub with a second on its port 1) on two buses, and a hub plugged
// into the second box: the sockets run through the boxes in order and stop at sixteen; a disk
// on a port past them gets none rather than another's.
TEST(LinuxCascadedHubs, EveryDiskGetsItsOwnSocket) {
  FakeUsbTree tree;
  tree.AddRootHub(1, 2);
  tree.AddRootHub(2, 2);
  for (const char* box : {"1-1", "1-2", "2-1", "2-2"}) {
    tree.AddHub(box, 4);
    tree.AddHub(std::string(box) + ".1", 4);
  }
  tree.AddHub("1-2.3", 4);
  const std::vector<std::string> sockets = {"1-1.1.1", "1-1.1.2", "1-1.1.3", "1-1.1.4", "1-1.2",   "1-1.3",
                                            "1-1.4",   "1-2.1.1", "1-2.1.2", "1-2.1.3", "1-2.1.4", "1-2.2",
                                            "1-2.3.1", "1-2.3.2", "1-2.3.3", "1-2.3.4"};
  // One disk on every socket and one past them, plugged in an order of their own.
  std::vector<std::string> ports = {"2-1.1.1"};
  ports.insert(ports.end(), sockets.rbegin(), sockets.rend());
  for (size_t n = 0; n < ports.size(); ++n) {
    tree.AddBlockDisk(ports[n], "sd" + std::string(1, static_cast<char>('b' + n)), "sg" + std::to_string(n + 1));
  }
  auto storage = std::make_shared<platform::LinuxStorage>(tree.StorageOptions());
  ASSERT_EQ(std::popcount(storage->LogicalDrives()), static_cast<int>(ports.size()));
  platform::SetUsbTopology(std::make_shared<platform::LinuxUsbTopology>(
      tree.Sys(), [storage](char letter) { return storage->PortPathOfLetter(letter); }));
  HubWalk walk;
  walk.WalkHubs();
  EXPECT_EQ(walk.State().hubCount, 4u);
  std::set<uint32_t> taken;
  for (size_t n = 0; n < ports.size(); ++n) {
    const char letter = static_cast<char>('B' + n);
    SCOPED_TRACE(ports[n]);
    ASSERT_EQ(storage->PortPathOfLetter(letter), ports[n]);
    const auto socket = std::find(sockets.begin(), sockets.end(), ports[n]);
    const auto port = walk.TakePortForDisk(letter);
    if (socket == sockets.end()) {
      EXPECT_FALSE(port);
      continue;
    }
    ASSERT_TRUE(port);
    EXPECT_EQ(*port, static_cast<uint32_t>(socket - sockets.begin()));
    taken.insert(*port);
  }
  EXPECT_EQ(taken.size(), sockets.size());
  platform::SetUsbTopology(nullptr);
}

TEST_F(LinuxHubWalk, UnplugClearsThePort) {
  walk.WalkHubs();
  ASSERT_EQ(walk.TakePortForDisk('B'), 6u);
  tree.Remove("1-2.3");
  walk.WalkHubs();
  EXPECT_EQ(walk.State().present[6], 0u);
  EXPECT_EQ(walk.State().taken[6], 0u);
}

}  // namespace
}  // namespace zql::drive
