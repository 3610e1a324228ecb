// The port helpers: what a result report sends to the disk and shows in the window, and the one
// end-of-run post however the workers' ends interleave.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "drive/drive_objects.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "mptool/port/port_record.h"
#include "mptool/port/tests/port_recorder.h"
#include "platform/storage.h"
#include "platform/text_format.h"

namespace zql::mptool {
namespace {

class PortReportTest : public flashsim::testing::StationTest {
 protected:
  // Storage and clock are set for the whole process and would otherwise carry over into the next
  // test.
  void TearDown() override {
    platform::SetStorage(nullptr);
    platform::SetClock(nullptr);
  }
  // One disk of chip code `chip`, opened as the record of port `port` of `ports`.
  PortRecord& Open(int chip, int port, PortStation& ports) {
    // The chip code goes into the section in decimal, so 0x91 is written as 145.
    station = Make("[station]\n[disk1]\nchip = " + std::to_string(chip) + "\nflash_id = 98 DA 90 15 76\n");
    // Must come before OpenVolume, which looks for the drive in the storage set here.
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    PortRecord& rec = ports.records[port];
    rec.handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
    rec.chipCode = static_cast<uint8_t>(chip);
    // Leaves only what the report itself sends for Commands to return.
    station->ClearTrace();
    return rec;
  }
  std::vector<std::vector<uint8_t>> Commands() const {
    std::vector<std::vector<uint8_t>> out;
    // Keeps the first four bytes, enough to tell lamp from status commands; each command block
    // must be at least that long.
    for (const auto& e : station->TraceEntries()) out.push_back({e.cdb.begin(), e.cdb.begin() + 4});
    return out;
  }

  testing::PortStationScope scope{nullptr};
  std::shared_ptr<flashsim::Station> station;
};

TEST_F(PortReportTest, ReportSendsLampsAndStatusByte) {
  // The status byte is 0x40 for a pass or 0x80 for a failure, combined with the port number: port
  // 3 gives 0x43 or 0x83, port 15 failing gives 0x8F. The failing 0x91 disk is sent the lamp
  // command twice, the failing 0x31 and 0x41 disks once.
  struct Case {
    int chip, port, failed, code;
    std::vector<std::vector<uint8_t>> commands;
    int bitmap;
  } cases[] = {
      {0x91, 3, 0, 0, {{0xFF, 0x08, 0, 255}, {0xFF, 0x14, 0x43, 0}}, kPassBitmap},
      {0x91, 3, 1, 28, {{0xFF, 0x08, 1, 255}, {0xFF, 0x08, 1, 255}, {0xFF, 0x14, 0x83, 0}}, kFailBitmap},
      {0x31, 5, 1, 4, {{0xFF, 0x08, 1, 255}, {0xFF, 0x14, 0x85, 0}}, kFailBitmap},
      {0x41, 15, 1, 4, {{0xFF, 0x08, 1, 255}, {0xFF, 0x14, 0x8F, 0}}, kFailBitmap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "chip " << c.chip << " failed " << c.failed);
    // A recorder of its own for each case, so that the single picture expected below is this
    // case's.
    testing::PortStationScope local(nullptr);
    PortRecord& rec = Open(c.chip, c.port, local.station);
    // The return value is the failed flag, not the code: the case with code 28 returns 1.
    EXPECT_EQ(ReportPortResult(rec, c.failed, c.code), c.failed);
    EXPECT_EQ(Commands(), c.commands);
    EXPECT_EQ(rec.result, c.code);
    const auto pictures = local.recorder.Pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].pictureId, kPortPictureBaseId + c.port);
    EXPECT_EQ(pictures[0].bitmapId, c.bitmap);
    // LastText also gives an empty string when nothing was written, so a pass may clear the box or
    // leave it alone.
    EXPECT_EQ(local.recorder.LastText(kPortBoxBaseId + c.port), c.failed ? FormatText("Error %d", {c.code}) : "");
    platform::SetStorage(nullptr);
  }
}

TEST_F(PortReportTest, FailureSetsTheFlagBitOnly) {
  PortStation& ports = scope.station;
  PortRecord& rec = ports.records[2];
  rec.handle = kNoPortHandle;  // nothing to send to
  ports.flags[2].store(0x00);
  ReportPortResult(rec, 1, 9);
  // The flags started at zero, so equality also shows that no other bit was set.
  EXPECT_EQ(ports.flags[2].load(), kPortFailFlagBit);
  ReportPortResult(rec, 0, 0);
  EXPECT_EQ(ports.flags[2].load(), kPortFailFlagBit) << "a pass leaves the flag";
}

// Sixteen workers ending at once, many times over: one post per run, and the mask empty.
TEST(PortFinish, ExactlyOneEndOfRunPost) {
  testing::PortStationScope scope(nullptr);
  constexpr int kRuns = 50;
  for (int run = 0; run < kRuns; ++run) {
    // All sixteen bits are set before the first thread starts; set one by one, an early finisher
    // could empty the mask and post while others were still to come.
    scope.station.runningMask.store(0xFFFF);
    std::vector<std::thread> workers;
    for (int port = 0; port < kPortBoxCount; ++port) {
      workers.emplace_back([&scope, port] { FinishPortThread(scope.station, port); });
    }
    for (auto& w : workers) w.join();
    ASSERT_EQ(scope.station.runningMask.load(), 0);
  }
  EXPECT_EQ(scope.recorder.EndOfRunPosts().size(), static_cast<size_t>(kRuns));
  for (const auto& post : scope.recorder.EndOfRunPosts()) {
    // The recorder keeps a post in a Picture, so the two fields hold the post's first and second
    // values, not a picture and a bitmap.
    EXPECT_EQ(post.pictureId, kEndOfRunFirst);
    EXPECT_EQ(post.bitmapId, kEndOfRunSecond);
  }
}

TEST(PortFinish, RecordsWithoutRunningBitTouchNoOtherPort) {
  testing::PortStationScope scope(nullptr);
  PortStation& ports = scope.station;
  ports.runningMask.store(0x0001);
  // Taken modulo 16, this number would clear port 0's bit and end the run early.
  FinishPortThread(ports, 16);  // an auxiliary slot's record: not port 0
  FinishPortThread(ports, -1);
  EXPECT_EQ(ports.runningMask.load(), 0x0001);
  EXPECT_TRUE(scope.recorder.EndOfRunPosts().empty());
  FinishPortThread(ports, 0);
  FinishPortThread(ports, 0);  // a second end of the same port posts nothing more
  // The post belongs to the call that clears the last bit; finding the mask already empty is not
  // enough.
  EXPECT_EQ(scope.recorder.EndOfRunPosts().size(), 1u);
}

}  // namespace
}  // namespace zql::mptool
