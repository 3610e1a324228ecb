// A station of older disks with the services the library reaches installed: storage, the driver
// services of the helper, the ASPI layer; the library is closed to the end after each test.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZqlHlpDr/helper_driver.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_services.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/aspi.h"
#include "platform/driver_services.h"
#include "platform/storage.h"
#include "zqllib/device_library.h"

namespace zql::zqllib::testing {

constexpr int kClassNt6 = 5;
constexpr int kClass98 = 1;

inline std::string OlderDisk(int n, const std::string& extra = "") {
  return "[disk" + std::to_string(n) + "]\nchip = 0x22\nflash_id = 98 75\n" + extra;
}

class LibraryStation : public flashsim::testing::StationTest {
 protected:
  void Start(const std::string& ini, int windowsClass = kClassNt6) {
    station = Make(ini);
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    drivers = std::make_shared<flashsim::StationDriverServices>(station, hlpdr::LoadHelperDriver);
    platform::SetDrivers(drivers);
    platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
    platform::SetWindowsClass(windowsClass);
  }
  void TearDown() override {
    while (CloseDeviceLibrary() != 0) {
    }
    UnloadAspi();
    platform::SetWindowsClass(kClassNt6);
    platform::SetModules(nullptr);
    platform::SetDrivers(nullptr);
    platform::SetStorage(nullptr);
  }
  size_t CommandsSent() const {
    size_t n = 0;
    for (const auto& entry : station->TraceEntries()) n += entry.note.empty();
    return n;
  }

  std::shared_ptr<flashsim::Station> station;
  std::shared_ptr<flashsim::StationDriverServices> drivers;
};

}  // namespace zql::zqllib::testing
