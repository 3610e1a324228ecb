// One emulated disk linked to port record 0, with a recording port window: the fixture of the
// final-check, check-only and copy-test tests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "mptool/port/port_record.h"
#include "mptool/port/tests/port_recorder.h"
#include "platform/storage.h"

namespace zql::mptool::testing {

class PortCheckStation : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    platform::SetRandom(std::make_shared<platform::SeededRandom>(11));
  }
  void TearDown() override {
    scope.reset();
    platform::SetStorage(nullptr);
    platform::SetRandom(nullptr);
    platform::SetClock(nullptr);
  }

  // For a table of cases: the next case starts on a blank disk.
  void NextCase() {
    TearDown();
    station.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    SetUp();
  }

  // Opens the station, links its first disk to record 0 and clears the power-on attention.
  void Open(std::string_view ini) {
    station = Make(ini);
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::Handle handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    ASSERT_NE(handle, platform::kInvalidHandle);
    ClearAttention(*station);
    scope = std::make_unique<PortStationScope>(&loaded);
    Ports().run.programFolder = folder_.path();
    LinkPortRecord(Rec(), handle, 0);
    station->ClearTrace();
  }

  PortRecord& Rec() { return Ports().records[0]; }
  const std::string& PortLog() { return Ports().logs[0]; }
  PortRecorder& Window() { return scope->recorder; }
  // The test's port station, made with the station's first Open.
  PortStation& Ports() const { return scope->station; }

  // The commands of one operation code that reached the disk, in order.
  std::vector<flashsim::TraceEntry> Commands(uint8_t opcode) const {
    std::vector<flashsim::TraceEntry> out;
    for (const auto& e : station->TraceEntries())
      if (!e.cdb.empty() && e.cdb[0] == opcode) out.push_back(e);
    return out;
  }
  static uint32_t CdbLba(const flashsim::TraceEntry& e) {
    return (uint32_t{e.cdb[2]} << 24) | (uint32_t{e.cdb[3]} << 16) | (uint32_t{e.cdb[4]} << 8) | e.cdb[5];
  }
  static uint32_t CdbCount(const flashsim::TraceEntry& e) { return (uint32_t{e.cdb[7]} << 8) | e.cdb[8]; }

  std::vector<uint8_t> Lun(uint64_t sector, size_t count) const {
    return flashsim::testing::ReadFileBytes(folder_.path() / "disk1" / "lun0.img", sector * 512, count * 512);
  }

  settings::LoadedSettings loaded;  // the port's own setting file
  settings::MpSettings& settings = loaded.mp;
  std::shared_ptr<flashsim::Station> station;
  std::unique_ptr<PortStationScope> scope;
};

}  // namespace zql::mptool::testing
