// A station with one firmware-5 disk (banks of 1,024 blocks of 32 pages unless the case names
// another part) opened by the older library in its repair profile, and the re-plug between steps.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "zqllib/disk_device.h"
#include "zqllib/mend_setting.h"
#include "zqllib/profile.h"
#include "zqllib/tests/zqllib_fixture.h"

namespace zql::diskmend::testing {

class MendStation : public zqllib::testing::LibraryStation {
 protected:
  void StartMend(const std::string& extra) {
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    const std::string part = extra.find("flash_id") == std::string::npos ? "flash_id = 98 73\n" : "";
    Start("[disk1]\nchip = 5\n" + part + extra);
    ASSERT_TRUE(zqllib::SetProfile(zqllib::kDiskMendProfile));
    device = std::make_unique<zqllib::DiskDevice>(0);
    ASSERT_EQ(device->GetOpenStatus(), 0);
    ClearAttention(*station);
  }
  void Replug() {
    device.reset();
    station->Unplug(0);
    station->Plug(0);
    device = std::make_unique<zqllib::DiskDevice>(0);
    ASSERT_EQ(device->GetOpenStatus(), 0);
    ClearAttention(*station);
  }
  void EndMend() {
    device.reset();
    LibraryStation::TearDown();
  }
  void TearDown() override {
    device.reset();
    LibraryStation::TearDown();
    zqllib::SetProfile(zqllib::kPasswordToolProfile);
  }
  std::unique_ptr<zqllib::DiskDevice> device;
};

}  // namespace zql::diskmend::testing
