// An emulated station behind the disk table, as the production window sees it after a scan,
// and the lamp commands (FF 08) its disks were sent.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "drive/tests/station_services.h"
#include "drive/usb_disk_table.h"
#include "flashsim/tests/station_fixture.h"

namespace zql::mptool::testing {

inline constexpr int kDriveLetterClass = 5;

class LampStationTest : public flashsim::testing::StationTest {
 protected:
  void TearDown() override { drive::testing::ReleaseStation(&disks); }

  // Disks by chip code, plugged in this order (slot n = station disk n); the table scanned.
  void Start(std::initializer_list<int> chips) {
    std::string ini = "[station]\nseed = 7\n";
    int n = 0;
    for (int chip : chips) {
      ini += "[disk" + std::to_string(++n) + "]\nchip = " + std::to_string(chip) + "\nflash_id = 98 75\ncapacity = 64\n";
    }
    station = Make(ini);
    ASSERT_TRUE(station);
    drive::testing::ServeFromStation(station);
    platform::SetWindowsClass(kDriveLetterClass);
    disks.Init();
    disks.Rescan();
    ASSERT_EQ(disks.Table().diskCount, n);
    station->ClearTrace();
  }

  // (station disk, first lamp value) of every FF 08 since the last call; the second value is
  // checked to be 255 on each.
  std::set<std::pair<size_t, int>> TakeLamps() {
    std::set<std::pair<size_t, int>> lamps;
    for (const auto& e : station->TraceEntries()) {
      if (e.cdb.size() < 4 || e.cdb[0] != 0xFF || e.cdb[1] != 0x08) continue;
      EXPECT_EQ(e.cdb[3], 255);
      lamps.insert({e.disk, e.cdb[2]});
    }
    station->ClearTrace();
    return lamps;
  }

  std::shared_ptr<flashsim::Station> station;
  drive::ScsiSender sender;  // the test's, as the program keeps one for its table
  drive::UsbDisks disks{sender};
  DiskTableLamps lamps{disks};
};

}  // namespace zql::mptool::testing
