// The sender against the emulated station, on both routes: what reaches the device and what
// comes back, as the device saw it in its command trace.
#include <gtest/gtest.h>

#include <cstring>

#include "drive/chip_commands.h"
#include "drive/scsi_sender.h"
#include "flashsim/station_aspi.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/aspi.h"
#include "platform/storage.h"

namespace zql::drive {
namespace {

using flashsim::DataDirection;

constexpr const char* kTwoDisks = R"(
[station]
seed = 7
[disk1]
chip = 0x91
flash_id = 98 DA 90 15 76
capacity = 4096
[disk2]
chip = 0x75
flash_id = EC 75 00
capacity = 2048
write_protect = 1
)";

enum class Route { PassThrough, Aspi };

class SenderOnStation : public flashsim::testing::StationTest, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    StationTest::SetUp();
    station = Make(kTwoDisks);
    ASSERT_TRUE(station);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
    platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
    if (GetParam() == Route::Aspi) {
      sender.SetDriveLetterMode(false);
      ASSERT_EQ(sender.LoadAspiLibrary(), kAspiLoaded);
      handles = {kAspiAddressZero, 0x0001};  // adapter 0, targets 0 and 1
    } else {
      sender.SetDriveLetterMode(true);
      for (size_t i = 0; i < 2; ++i) {
        handles.push_back(platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(i))));
        ASSERT_NE(handles.back(), platform::kInvalidHandle);
      }
    }
    ClearAttention(*station);
    station->ClearTrace();
  }
  void TearDown() override {
    sender.UnloadAspiLibrary();
    platform::SetStorage(nullptr);
    platform::SetModules(nullptr);
    platform::SetClock(nullptr);
  }

  std::shared_ptr<flashsim::Station> station;
  std::vector<uint32_t> handles;
  // A sender of each test's own: every station hands out the same handle numbers and ASPI
  // addresses again.
  ScsiSender sender;
};

TEST_P(SenderOnStation, ChipCodesComeFromTheAddressedDisk) {
  for (size_t i = 0; i < 2; ++i) {
    uint8_t info[16] = {};
    ASSERT_NE(sender.Send(handles[i], {0xFF, 0x02}, info, sizeof info, kDirIn), 0);
    EXPECT_EQ(info[0], i == 0 ? 0x91 : 0x75);
  }
  auto trace = station->TraceEntries();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].disk, 0u);
  EXPECT_EQ(trace[1].disk, 1u);
}

TEST_P(SenderOnStation, OneByteStatusReadReturnsOnlyTheFirstByte) {
  uint8_t status[2] = {0xAA, 0xBB};
  ASSERT_NE(sender.Send(handles[1], {0xFF, 0x01}, status, 1, kDirIn), 0);
  EXPECT_EQ(status[0] & 0x08, 0x08) << "the write-protect switch of disk 2 is on";
  EXPECT_EQ(status[1], 0xBB);
  auto trace = station->TraceEntries();
  ASSERT_EQ(trace.size(), 1u);
  // The pass-through cannot carry one byte and declares two; ASPI carries it as it is.
  EXPECT_EQ(trace[0].length, GetParam() == Route::PassThrough ? 2u : 1u);
  EXPECT_EQ(trace[0].direction, DataDirection::In);
}

TEST_P(SenderOnStation, ZeroLengthOutGoesWithoutData) {
  uint8_t unused = 0;
  ASSERT_NE(sender.Send(handles[0], {0xFF, 0x1D}, &unused, 0, kDirOut), 0);
  auto trace = station->TraceEntries();
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].direction, DataDirection::None);
  EXPECT_EQ(trace[0].length, 0u);
}

TEST_P(SenderOnStation, WrittenSectorsLandInTheImageFileAndReadBack) {
  std::vector<uint8_t> out(2 * 512);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  Cdb12 write10 = {0x2A, 0, 0, 0, 0x01, 0x02, 0, 0, 2};  // LBA 0x102, 2 sectors
  ASSERT_NE(sender.Send(handles[0], write10, out.data(), 1024, kDirOut), 0);
  EXPECT_EQ(flashsim::testing::ReadFileBytes(folder_.path() / "disk1" / "lun0.img", 0x102 * 512, 1024), out);
  std::vector<uint8_t> in(1024);
  Cdb12 read10 = {0x28, 0, 0, 0, 0x01, 0x02, 0, 0, 2};
  ASSERT_NE(sender.Send(handles[0], read10, in.data(), 1024, kDirIn), 0);
  EXPECT_EQ(in, out);
}

TEST_P(SenderOnStation, RefusedAndFailingCommandsReturnZero) {
  std::vector<uint8_t> sector(512);
  Cdb12 write10 = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(sender.Send(handles[1], write10, sector.data(), 512, kDirOut), 0) << "write protected";
  uint8_t b[16] = {};
  EXPECT_EQ(sender.Send(handles[0], {0xFF, 0x77}, b, 16, kDirIn), 0) << "unknown vendor command";
  station->SetFailCommand(0, {0xFF, 0x02});
  EXPECT_EQ(sender.Send(handles[0], {0xFF, 0x02}, b, 16, kDirIn), 0) << "seeded failure";
  std::vector<uint8_t> big(kMaxTransferLength + 512);
  station->ClearTrace();
  EXPECT_EQ(sender.Send(handles[0], {0x28, 0, 0, 0, 0, 0, 0, 0, 129}, big.data(), 129 * 512, kDirIn), 0);
  EXPECT_TRUE(station->TraceEntries().empty()) << "an over-long transfer must not be sent at all";
}

TEST_P(SenderOnStation, RemovedDiskFailsItsCommands) {
  uint8_t b[16] = {};
  station->Unplug(0);
  EXPECT_EQ(sender.Send(handles[0], {0xFF, 0x02}, b, 16, kDirIn), 0);
  EXPECT_NE(sender.Send(handles[1], {0xFF, 0x02}, b, 16, kDirIn), 0);
}

TEST_P(SenderOnStation, CommandThatNeverCompletesFailsAfterTheTimeOut) {
  station->SetHangCommand(0, {0xFF, 0x02});
  uint8_t b[16] = {};
  uint64_t start = clock_->TickMs();
  EXPECT_EQ(sender.Send(handles[0], {0xFF, 0x02}, b, 16, kDirIn), 0);
  EXPECT_EQ(clock_->TickMs() - start, 4000u);
  if (GetParam() == Route::Aspi) {
    EXPECT_EQ(sender.AbandonedAspiRequests(), 1u);
  }
  // the disk answers the next command as usual
  station->SetHangCommand(0, {});
  EXPECT_NE(sender.Send(handles[0], {0xFF, 0x02}, b, 16, kDirIn), 0);
}

// Three commands in a row that run out of their time-out, and the disk is taken as not answering:
// nothing more is sent to it and its commands fail at once. An answer in between, even a refusal,
// starts the count again. The other disk is not concerned, and a fresh start is given back.
TEST_P(SenderOnStation, DiskIsGivenUpAfterThreeTimeOutsInARow) {
  struct Case {
    const char* name;
    std::string steps;  // h: never completes, a: answered, e: answered with CHECK CONDITION
    bool givenUp;
  };
  const Case cases[] = {
      {"three in a row", "hhh", true},
      {"two", "hh", false},
      {"an answer between", "hhahh", false},
      {"a refusal between", "hhehh", false},
      {"three after an answer", "hhahhh", true},
  };
  const Cdb12 chipInfo = {0xFF, 0x02};
  uint8_t b[16] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender.ForgetDiskAnswers(handles[0]);
    for (char step : c.steps) {
      station->SetHangCommand(0, step == 'h' ? std::vector<uint8_t>{0xFF, 0x02} : std::vector<uint8_t>{});
      station->SetFailCommand(0, step == 'e' ? std::vector<uint8_t>{0xFF, 0x02} : std::vector<uint8_t>{});
      EXPECT_EQ(sender.Send(handles[0], chipInfo, b, sizeof b, kDirIn), step == 'a' ? 1 : 0);
    }
    EXPECT_EQ(sender.DiskAnswers(handles[0]), !c.givenUp);
    station->SetHangCommand(0, {});
    station->SetFailCommand(0, {});
    station->ClearTrace();
    const uint64_t start = clock_->TickMs();
    EXPECT_EQ(sender.Send(handles[0], chipInfo, b, sizeof b, kDirIn), c.givenUp ? 0 : 1);
    EXPECT_EQ(station->TraceEntries().size(), c.givenUp ? 0u : 1u);
    EXPECT_EQ(clock_->TickMs(), start);
    EXPECT_TRUE(sender.DiskAnswers(handles[1]));
    EXPECT_EQ(sender.Send(handles[1], chipInfo, b, sizeof b, kDirIn), 1);
  }
  sender.ForgetDiskAnswers(handles[0]);
  EXPECT_TRUE(sender.DiskAnswers(handles[0]));
  EXPECT_EQ(sender.Send(handles[0], chipInfo, b, sizeof b, kDirIn), 1);
}

// A handle that no longer reaches its disk is plain on the pass-through: the disk is gone at once.
// ASPI only says that the request failed, as for any refused command.
TEST_P(SenderOnStation, PulledOutDiskIsGoneAtOnceWhereTheRouteTellsIt) {
  uint8_t b[16] = {};
  station->Unplug(0);
  EXPECT_EQ(sender.Send(handles[0], {0xFF, 0x02}, b, 16, kDirIn), 0);
  EXPECT_EQ(sender.DiskAnswers(handles[0]), GetParam() == Route::Aspi);
  EXPECT_TRUE(sender.DiskAnswers(handles[1]));
}

INSTANTIATE_TEST_SUITE_P(BothRoutes, SenderOnStation, ::testing::Values(Route::PassThrough, Route::Aspi),
                         [](const auto& info) { return info.param == Route::Aspi ? "Aspi" : "PassThrough"; });

// Two owners' senders in one process on the same emulated disks, as two programs (or two test
// fixtures) keep them: a disk one sender gave up on still answers through the other on the very
// same handle, and the mode one of them is switched to leaves the other's as it was.
class TwoSendersOnStation : public flashsim::testing::StationTest {};

TEST_F(TwoSendersOnStation, EachKeepsItsOwnGivenUpDisksAndItsOwnMode) {
  auto station = Make(kTwoDisks);
  ASSERT_TRUE(station);
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  platform::SetModules(std::make_shared<flashsim::StationAspi>(station));
  const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0)));
  ASSERT_NE(handle, platform::kInvalidHandle);
  ClearAttention(*station);
  ScsiSender first;
  ScsiSender second;
  const DiskLink viaFirst{first, handle};
  const DiskLink viaSecond{second, handle};

  station->SetHangCommand(0, {0xFF, 0x02});
  for (uint32_t n = 0; n < kTimeOutsBeforeGivingUp; ++n) EXPECT_EQ(ReadHandleChipCode(viaFirst), 0) << n;
  station->SetHangCommand(0, {});
  EXPECT_FALSE(viaFirst.Answers());
  EXPECT_TRUE(viaSecond.Answers());
  station->ClearTrace();
  EXPECT_EQ(ReadHandleChipCode(viaSecond), 0x91);
  EXPECT_EQ(station->TraceEntries().size(), 1u);
  EXPECT_EQ(ReadHandleChipCode(viaFirst), 0) << "given up by the first sender alone";
  EXPECT_EQ(station->TraceEntries().size(), 1u) << "nothing more was sent to the disk given up";

  first.SetDriveLetterMode(false);
  ASSERT_EQ(first.LoadAspiLibrary(), kAspiLoaded);
  EXPECT_TRUE(second.IsDriveLetterMode());
  EXPECT_FALSE(second.IsAspiLoaded());
  EXPECT_EQ(ReadHandleChipCode({first, 0x0001}), 0x75) << "ASPI target 1: the second disk";
  EXPECT_EQ(ReadHandleChipCode(viaSecond), 0x91) << "still the first disk's volume handle";
  first.UnloadAspiLibrary();
  platform::SetStorage(nullptr);
  platform::SetModules(nullptr);
}

TEST(SenderOnStationModes, Handle5013IsPassedOnUnchangedInDriveLetterMode) {
  flashsim::testing::TempFolder folder;
  flashsim::testing::WriteFile(folder.path() / "station.ini", kTwoDisks);
  auto station = flashsim::Station::Open(folder.path());
  ASSERT_TRUE(station);
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  ScsiSender sender;
  sender.SetDriveLetterMode(true);
  uint8_t b[16] = {};
  // no volume handle has that number: the pass-through refuses it instead of reaching disk 1
  EXPECT_EQ(sender.Send(kAspiAddressZero, {0xFF, 0x02}, b, 16, kDirIn), 0);
  EXPECT_TRUE(station->TraceEntries().empty());
  platform::SetStorage(nullptr);
}

}  // namespace
}  // namespace zql::drive
