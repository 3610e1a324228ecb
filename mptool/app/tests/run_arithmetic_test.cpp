// The run control's arithmetic: workers per run, running mask, progress, pictures, loop test and
// the device-change filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "mptool/app/run_control.h"

namespace zql::mptool {
namespace {

// Without port alignment record n sits in socket n: the first disks found run.
TEST(RunArithmetic, WorkersAndMask) {
  struct Case {
    int devices, duts, workers;
    uint16_t mask;
  } cases[] = {
      {20, 16, 16, 0xFFFF}, {20, 4, 4, 0x000F}, {3, 16, 3, 0x0007}, {16, 20, 16, 0xFFFF},
      {0, 16, 0, 0},        {5, 0, 0, 0},       {5, -3, 0, 0},      {1, 1, 1, 0x0001},
  };
  for (const auto& c : cases) {
    // The index is the record and the value is the socket that record's disk sits in; an empty
    // entry means the record has no disk.
    std::array<std::optional<uint32_t>, kMaxRunPorts> sockets{};
    for (int n = 0; n < std::min(c.devices, kMaxRunPorts); ++n) sockets[n] = n;
    // The worker count is the number of set bits, so the smaller of disks and duts wins: 3 disks
    // with 16 duts give 0x0007. A zero or negative duts selects nothing.
    const uint16_t mask = RunRecords(sockets, c.duts);
    EXPECT_EQ(std::popcount(mask), c.workers) << c.devices << "/" << c.duts;
    EXPECT_EQ(mask, c.mask) << c.devices << "/" << c.duts;
  }
}

// With port alignment the records follow enumeration order: the disks under test are the ones in
// the first sockets, wherever their records stand.
TEST(RunArithmetic, AlignedRecordsRunByTheirSocket) {
  std::array<std::optional<uint32_t>, kMaxRunPorts> sockets{};
  sockets[0] = 7;
  sockets[1] = 0;
  sockets[2] = 3;
  sockets[4] = 1;
  // A record runs when its socket number is below duts, and the bit set is the record's, not the
  // socket's. With 4, records 1, 2 and 4 (sockets 0, 3 and 1) qualify, while record 0 in socket 7
  // stays out until duts reaches 8.
  EXPECT_EQ(RunRecords(sockets, 4), 0b10110);
  EXPECT_EQ(RunRecords(sockets, 1), 0b10);
  EXPECT_EQ(RunRecords(sockets, 16), 0b10111);
  sockets[1].reset();
  sockets[4].reset();
  EXPECT_EQ(RunRecords(sockets, 2), 0);  // disks, but none in the sockets under test
}

TEST(RunArithmetic, DutText) {
  // Leading blanks and a sign are accepted and parsing stops at the first non-digit; text without
  // a leading number gives 0. A negative value is passed through, and RunRecords turns it into an
  // empty mask.
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"16", 16}, {" 4", 4}, {"8x", 8}, {"", 0}, {"abc", 0}, {"-2", -2}, {"+3", 3}};
  for (const auto& c : cases) EXPECT_EQ(ParseDutText(c.text), c.value) << c.text;
}

TEST(RunArithmetic, ProgressWrapsPastOneHundred) {
  EXPECT_EQ(ProgressStep(0), 5);
  EXPECT_EQ(ProgressStep(95), 100);
  EXPECT_EQ(ProgressStep(100), 0);
  int p = 0;
  // Twenty steps of 5 reach 100 and the twenty-first wraps to 0, so 100 itself is shown for one
  // step.
  for (int i = 0; i < 21; ++i) p = ProgressStep(p);
  EXPECT_EQ(p, 0);
}

TEST(RunArithmetic, Pictures) {
  // The first flag outranks the second: a stopped run shows the stop picture whatever its result.
  EXPECT_EQ(EndOfRunPicture(true, true), kStopBitmap);
  EXPECT_EQ(EndOfRunPicture(true, false), kStopBitmap);
  EXPECT_EQ(EndOfRunPicture(false, true), kOkBitmap);
  EXPECT_EQ(EndOfRunPicture(false, false), kFailWordBitmap);
  EXPECT_EQ(IdlePicture(255), kNoBitmap);
  EXPECT_EQ(IdlePicture(0), kId26Bitmap);
}

TEST(RunArithmetic, LoopTestCountsDownAndReloads) {
  uint32_t counter = 3;
  EXPECT_TRUE(LoopTestNextRun(false, counter, 3));  // 2 left
  EXPECT_FALSE(LoopTestNextRun(true, counter, 3));  // a stopped run counts nothing
  EXPECT_EQ(counter, 2u);
  EXPECT_TRUE(LoopTestNextRun(false, counter, 3));   // 1 left
  EXPECT_FALSE(LoopTestNextRun(false, counter, 3));  // 0: reloaded, no next run
  EXPECT_EQ(counter, 3u);
  // A zero counter must stay at zero, since decrementing the unsigned value would wrap to
  // 4294967295 further runs.
  uint32_t none = 0;
  EXPECT_FALSE(LoopTestNextRun(false, none, 0));
  EXPECT_EQ(none, 0u);
}

TEST(RunArithmetic, RunTime) {
  // The difference, 12345 ms, is printed as seconds, padded on the left to eight characters.
  EXPECT_EQ(RunTimeText(1000, 13345), "  12.345");
  // An end before the start is shown as zero.
  EXPECT_EQ(RunTimeText(5000, 4000), "   0.000");
}

TEST(DeviceChangeFilter, Sequences) {
  struct Step {
    uint32_t event;
    bool rescan;
  };
  struct Case {
    const char* name;
    // In letter mode a node change only arms the filter; the next arrival or removal rescans and
    // disarms it. Otherwise the node change itself asks for the rescan.
    bool letterMode;
    std::vector<Step> steps;
  } cases[] = {
      {"letters: arrival after a node change", true,
       {{kDeviceNodeChange, false}, {kDeviceArrival, true}, {kDeviceArrival, false}}},
      {"letters: removal without a node change", true, {{kDeviceRemoveComplete, false}}},
      {"letters: two node changes, one rescan", true,
       {{kDeviceNodeChange, false}, {kDeviceNodeChange, false}, {kDeviceRemoveComplete, true},
        {kDeviceRemoveComplete, false}}},
      {"aspi: node changes rescan", false, {{kDeviceNodeChange, true}, {kDeviceArrival, false}}},
      {"other events", true, {{0x0018, false}, {kDeviceNodeChange, false}, {0x8003, false}, {kDeviceArrival, true}}},
  };
  for (const auto& c : cases) {
    // The filter remembers earlier events, so each sequence needs a fresh one.
    DeviceChangeFilter f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(f.Filter(c.steps[i].event, c.letterMode), c.steps[i].rescan) << c.name << " step " << i;
    }
  }
  DeviceChangeFilter aspi;
  aspi.Filter(kDeviceArrival, false);
  EXPECT_TRUE(aspi.LastWasArrival());
  aspi.Filter(kDeviceRemoveComplete, false);
  EXPECT_FALSE(aspi.LastWasArrival());
}

}  // namespace
}  // namespace zql::mptool
