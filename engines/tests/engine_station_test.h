// The station an engine test formats its disks on: a fake clock, seeded random numbers, the
// drive-letter mode and no ASPI module, and a station of one disk plugged on a fresh flash.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "drive/scsi_sender.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace zql::engines::testing {

class EngineStationTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
    drive::UnloadAspiLibrary();
    drive::SetDriveLetterMode(true);
  }
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
    platform::SetRandom(nullptr);
  }

  // A station of the one disk `[disk1]` describes, on a flash of its own (the disk folder an
  // earlier plug of the same test left is gone); the disk's handle, 0 when it did not open.
  uint32_t PlugDisk(std::string_view disk1) {
    // The new station hands out the same handle numbers again.
    drive::ForgetAllDiskAnswers();
    platform::SetStorage(nullptr);
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    station = Make("[station]\nseed = 7\n\n[disk1]\n" + std::string(disk1));
    if (!station) return 0;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    return platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
  }

  std::shared_ptr<flashsim::Station> station;
};

}  // namespace zql::engines::testing
