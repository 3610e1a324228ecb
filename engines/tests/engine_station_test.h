// The station an engine test formats its disks on: a fake clock, seeded random numbers, the
// drive-letter mode and no ASPI module, and a station of one disk plugged on a fresh flash.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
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

  void Replug() {
    station->Unplug(0);
    station->Plug(0);
    ClearAttention(*station);
  }

  // Sectors written through the controller (count sectors from lba; an lba of UINT32_MAX ends
  // at the last sector) read back the same, also after a re-plug.
  void ExpectWritesRoundTrip(std::span<const std::pair<uint32_t, uint16_t>> writes) {
    using flashsim::testing::Cdb;
    using flashsim::testing::Send;
    auto rw = [](uint8_t op, uint32_t lba, uint16_t count) {
      return Cdb({op, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
                  static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
    };
    const uint32_t capacity = station->disk(0).Presented().capacity;
    std::map<uint32_t, std::vector<uint8_t>> want;
    uint8_t salt = 1;
    for (auto [at, count] : writes) {
      const uint32_t lba = at == UINT32_MAX ? capacity - count : at;
      auto data = flashsim::testing::Pattern(count * 512u, salt++);
      ASSERT_EQ(Send(station->disk(0), rw(0x2A, lba, count), flashsim::testing::kOut, data.size(), data).result.status,
                flashsim::kStatusGood);
      for (uint32_t i = 0; i < count; ++i) want[lba + i].assign(data.begin() + i * 512, data.begin() + (i + 1) * 512);
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [lba, bytes] : want) {
        EXPECT_EQ(Send(station->disk(0), rw(0x28, lba, 1), flashsim::testing::kIn, 512).data, bytes) << lba << " pass " << pass;
      }
      Replug();
    }
  }

  std::shared_ptr<flashsim::Station> station;
};

}  // namespace zql::engines::testing
