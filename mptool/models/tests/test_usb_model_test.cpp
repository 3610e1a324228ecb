// The Test USB walk on an emulated station: which disks get the lamp commands in each scope.
#include "mptool/models/test_usb_model.h"

#include <gtest/gtest.h>

#include "mptool/port/port_record.h"
#include "mptool/models/tests/lamp_station_fixture.h"

namespace zql::mptool {
namespace {

using Lamps = std::set<std::pair<size_t, int>>;

class TestUsbModelTest : public testing::LampStationTest {};

// Four disks; the second and third have the chip codes whose lamps are left alone.
TEST_F(TestUsbModelTest, AllDevicesBlinksAndStopsEveryDiskButTheExcludedChips) {
  // The excluded chips sit in slots 1 and 2, between two that blink, so a walk that stopped at the
  // first exclusion would miss slot 3.
  Start({0x91, 0x32, 0x41, 0x95});
  TestUsbModel model(lamps);
  model.Open();
  EXPECT_EQ(model.deviceCount(), 4);
  EXPECT_TRUE(model.view().allDevicesEnabled);
  EXPECT_FALSE(model.view().numberEnabled);

  EXPECT_EQ(model.Test(), (std::vector<int>{0, 3}));
  // Taking the lamps also clears the trace, so the check after Stop sees only what Stop sent.
  EXPECT_EQ(TakeLamps(), (Lamps{{0, 1}, {3, 1}}));
  EXPECT_FALSE(model.view().testEnabled);

  EXPECT_EQ(model.Stop(), (std::vector<int>{0, 3}));
  EXPECT_EQ(TakeLamps(), (Lamps{{0, 0}, {3, 0}}));
  EXPECT_TRUE(model.view().testEnabled);
}

TEST_F(TestUsbModelTest, SelectedDeviceTakesOnlyItsSlot) {
  Start({0x91, 0x32, 0x91});
  struct Case {
    int number;
    Lamps lamps;
  };
  const Case cases[] = {
      {3, {{2, 1}}},
      {1, {{0, 1}}},
      {2, {}},  // chip 0x32: passed over in silence
      {5, {}},  // slot 4 holds no disk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Each case gets a fresh model but shares the emulated station. TakeLamps empties the trace at
    // the end of a case, which keeps one case's commands out of the next.
    TestUsbModel model(lamps);
    model.Open();
    model.SetScope(TestUsbScope::SelectedDevice);
    EXPECT_TRUE(model.view().numberEnabled);
    model.SetSelectedNumber(c.number);
    model.Test();
    EXPECT_EQ(TakeLamps(), c.lamps);
  }
}

TEST_F(TestUsbModelTest, WithoutDisksAllDevicesIsDisabledAndTestSendsNothing) {
  Start({});
  TestUsbModel model(lamps);
  model.Open();
  EXPECT_EQ(model.view().scope, TestUsbScope::AllDevices);
  EXPECT_FALSE(model.view().allDevicesEnabled);
  // The scope is still all devices, so with a count of 0 the walk has no slot to visit and the
  // station is never asked for a handle.
  EXPECT_TRUE(model.Test().empty());
  EXPECT_TRUE(TakeLamps().empty());
}

// The table is neither initialised nor scanned here, because setting the number only clamps it and
// does not reach the station.
TEST(TestUsbModelNumber, StaysWithinOneToSixteen) {
  drive::ScsiSender sender;
  drive::UsbDisks disks(sender);
  DiskTableLamps lamps(disks);
  TestUsbModel model(lamps);
  // 0 and 17 lie just outside the range and take the nearer end; 1, 16 and 9 must come back
  // unchanged.
  for (auto [in, out] : {std::pair{0, 1}, {1, 1}, {16, 16}, {17, 16}, {9, 9}}) {
    model.SetSelectedNumber(in);
    EXPECT_EQ(model.view().selectedNumber, out) << in;
  }
}

TEST(TestUsbAllowed, OnlyWhileNoPortRuns) {
  drive::ScsiSender sender;
  PortStation ports(sender);
  EXPECT_TRUE(TestUsbAllowed(ports));
  // One set bit is enough to refuse the dialog, since the whole mask is compared with 0.
  ports.runningMask = 0x0004;
  EXPECT_FALSE(TestUsbAllowed(ports));
}

}  // namespace
}  // namespace zql::mptool
