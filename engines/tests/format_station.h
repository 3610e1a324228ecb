// The fixture of the format tests on emulated disks: a clock that never waits, random numbers of a
// fixed seed, a sender of the test's own and the station its disks are plugged into.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdint>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/scsi_sender.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/storage.h"

namespace zql::engines::testing {

class FormatStationTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
  }
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
    platform::SetRandom(nullptr);
  }

  // A station of these disks (the bodies of their sections, disk1 first), each disk's volume
  // opened; none when the station does not open.
  std::vector<drive::DiskLink> PlugAll(const std::vector<std::string>& disks) {
    // The new station hands out the same handle numbers again.
    sender.ForgetAllDiskAnswers();
    std::string ini = "[station]\nseed = 7\n";
    for (size_t i = 0; i < disks.size(); ++i) ini += "\n[disk" + std::to_string(i + 1) + "]\n" + disks[i];
    station = Make(ini);
    std::vector<drive::DiskLink> links;
    if (!station) return links;
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    for (size_t i = 0; i < disks.size(); ++i)
      links.emplace_back(sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(i))));
    return links;
  }
  // A station of one disk; handle 0 when the station does not open.
  drive::DiskLink Plug(std::string_view disk) {
    std::vector<drive::DiskLink> links = PlugAll({std::string(disk)});
    return links.empty() ? drive::DiskLink{sender, 0} : links.front();
  }

  // A station of the one disk `[disk1]` describes, on a flash of its own (the disk folder an
  // earlier plug of the same test left is gone).
  drive::DiskLink PlugDisk(std::string_view disk1) {
    platform::SetStorage(nullptr);
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    return Plug(disk1);
  }

  // The first disk pulled out and plugged in again, its power-on attention cleared.
  void Replug() { ReplugFirstDisk(*station); }
  static void ReplugFirstDisk(flashsim::Station& station) {
    station.Unplug(0);
    station.Plug(0);
    ClearAttention(station);
  }

  // Sectors written through the controller of the first disk read back the same, also after a
  // re-plug; `middleLba`: where the one write between the first sectors and the last ones goes.
  static void ExpectSectorsRoundTrip(flashsim::Station& station, uint32_t middleLba) {
    const std::pair<uint32_t, uint16_t> writes[] = {{0, 64}, {3, 1}, {middleLba, 16}, {UINT32_MAX, 8}, {5, 2}};
    ExpectWritesRoundTrip(station, writes);
  }
  void ExpectWritesRoundTrip(std::span<const std::pair<uint32_t, uint16_t>> writes) {
    ExpectWritesRoundTrip(*station, writes);
  }
  // `writes`: count sectors from lba each, an lba of UINT32_MAX ending at the last sector.
  static void ExpectWritesRoundTrip(flashsim::Station& station, std::span<const std::pair<uint32_t, uint16_t>> writes) {
    using flashsim::testing::Cdb;
    using flashsim::testing::Send;
    flashsim::Disk& disk = station.disk(0);
    auto rw = [](uint8_t op, uint32_t lba, uint16_t count) {
      return Cdb({op, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8),
                  static_cast<uint8_t>(lba), 0, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
    };
    const uint32_t capacity = disk.Presented().capacity;
    std::map<uint32_t, std::vector<uint8_t>> want;
    uint8_t salt = 1;
    for (auto [at, count] : writes) {
      const uint32_t lba = at == UINT32_MAX ? capacity - count : at;
      auto data = flashsim::testing::Pattern(count * 512u, salt++);
      ASSERT_EQ(Send(disk, rw(0x2A, lba, count), flashsim::testing::kOut, data.size(), data).result.status,
                flashsim::kStatusGood);
      for (uint32_t i = 0; i < count; ++i) want[lba + i].assign(data.begin() + i * 512, data.begin() + (i + 1) * 512);
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [lba, bytes] : want) {
        EXPECT_EQ(Send(disk, rw(0x28, lba, 1), flashsim::testing::kIn, 512).data, bytes) << lba << " pass " << pass;
      }
      ReplugFirstDisk(station);
    }
  }

  std::shared_ptr<flashsim::Station> station;
  drive::ScsiSender sender;  // the test's own: its disks' commands go through it
};

}  // namespace zql::engines::testing
