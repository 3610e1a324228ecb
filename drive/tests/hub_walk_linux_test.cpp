// The hub walk and port pairing on the Linux backends, over a sysfs tree in a temporary folder.
#include <gtest/gtest.h>

#include <memory>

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

// Its port is known and is no socket: a guess would give it the socket of another device.
TEST_F(LinuxHubWalk, DiskOutsideTheRecordedHubsTakesNoPort) {
  tree.AddHub("1-2.4", 4);
  tree.AddBlockDisk("1-2.4.1", "sdd", "sg3");  // behind a hub the walk does not record
  storage->LogicalDrives();
  walk.WalkHubs();
  EXPECT_FALSE(walk.TakePortForDisk('D'));
  EXPECT_EQ(walk.State().taken, (std::array<uint32_t, kPortPositions>{}));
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
