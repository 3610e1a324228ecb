#include "bench/floors.h"

#include <gtest/gtest.h>

namespace zql::bench {
namespace {

// A 2 KB-page part of 64-page blocks: 200 us a program, 75 us a read, 1.5 ms an erase.
FlashPart Part(uint32_t planes, uint32_t dies = 1) {
  return FlashPart{flashsim::FlashTimes{75, 200, 1500, planes}, 2048, 64, dies};
}

TEST(BenchFloorTest, FlashWorkSpreadsOverEveryPlaneOfEveryDie) {
  DiskJob job;
  job.bytesWritten = 1024 * 2048;  // 1,024 pages
  job.bytesRead = 512 * 2048;      // 512 pages
  job.blocksErased = 16;
  struct Case {
    uint32_t planes, dies;
    uint64_t us;
  } cases[] = {
      {1, 1, 1024 * 200 + 512 * 75 + 16 * 1500},
      {2, 1, 512 * 200 + 256 * 75 + 8 * 1500},
      {2, 2, 256 * 200 + 128 * 75 + 4 * 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.planes << " planes, " << c.dies << " dies");
    EXPECT_EQ(FlashUs(Part(c.planes, c.dies), job), c.us);
  }
  // a page partly written is still a program
  EXPECT_EQ(FlashUs(Part(2), DiskJob{1, 0, 0, 0}), 200u);
}

TEST(BenchFloorTest, OneDiskPaysTheLineTheRoundTripsTheFlashAndThePrescribedWaits) {
  const DiskJob job{128 * 1024, 64 * 1024, 1, 400'000};
  // 3 transfers of 64 KB, 5,617 us on the line at 35 MB/s, 32 + 32 programs on two planes, 16
  // reads on two planes, one erase
  const uint64_t line = flashsim::TransferUs(192 * 1024);
  EXPECT_EQ(LineUs(job), line);
  EXPECT_EQ(RoundTripUs(job), 3 * flashsim::kCommandOverheadUs);
  EXPECT_EQ(DiskFloorUs(Part(2), job), line + 3 * 500 + 32 * 200 + 16 * 75 + 1500 + 400'000);
}

TEST(BenchFloorTest, DisksOnOneControllerWaitForTheLineOrForTheLastStart) {
  const FlashPart part = Part(2);
  const DiskJob small{64 * 1024, 64 * 1024, 0, 1'000'000};    // the waits dominate
  const DiskJob large{64 << 20, 64 << 20, 0, 0};              // the line dominates
  const uint64_t one = DiskFloorUs(part, small);
  EXPECT_EQ(StationFloorUs(part, small, 1, 700'000), one);
  EXPECT_EQ(StationFloorUs(part, small, 16, 700'000), 15 * 700'000 + one);
  EXPECT_EQ(StationFloorUs(part, small, 16, 0), one) << "without a delay the disks overlap";
  EXPECT_EQ(StationFloorUs(part, large, 16, 0), 16 * LineUs(large));
  EXPECT_EQ(StationFloorUs(part, large, 0, 0), 0u);
}

// A file takes the sectors its bytes reach, not its clusters; a folder its whole cluster.
TEST(BenchFloorTest, AVolumeNeedsItsFormatterAreaItsFoldersAndItsFilesBytes) {
  const VolumeNeeds needs{100, 3, 8, {0, 1, 512, 513, 5000}};
  EXPECT_EQ(NeededBytes(needs), (100 + 3 * 8 + (0 + 1 + 1 + 2 + 10)) * 512u);
  EXPECT_EQ(NeededBytes(VolumeNeeds{32, 0, 64, {}}), 32 * 512u) << "an empty FAT16 volume: its formatter area alone";
}

TEST(BenchFloorTest, TestsAndProductionCountWhatTheyAreFor) {
  const FlashPart part = Part(2);
  constexpr uint64_t kDisk = 1ull << 30;
  const DiskJob lba = LbaTestJob(part, kDisk);
  EXPECT_EQ(lba.bytesWritten, 2 * kDisk) << "the pattern, then the blanking";
  EXPECT_EQ(lba.bytesRead, kDisk);
  EXPECT_EQ(lba.blocksErased, kDisk / (128 * 1024));
  const DiskJob copy = CopyTestJob(part, kDisk);
  EXPECT_EQ(copy.bytesWritten, kDisk);
  EXPECT_EQ(copy.bytesRead, kDisk);
  EXPECT_EQ(copy.blocksErased, 0u);

  ProductionPlan plan{2040, 1990, 300 * 1024, 7, 200'000, ScanPagesPerBlock(0, 64), 510'464};
  const DiskJob production = ProductionJob(part, plan);
  // the card information and the metadata in large transfers, written and verified
  EXPECT_EQ(production.bytesWritten, 512u + 300 * 1024);
  EXPECT_EQ(production.bytesRead, production.bytesWritten) << "everything written is verified";
  EXPECT_EQ(production.waitUs, 1'400'000u);
  // one page a command: six fixed system pages, four W.Table pages and the first page of each of
  // the 995 pairs, each written and read back; three scan pages of each good block; each good
  // block erased by its own command; one sector blanked at LBA 0, 4 ... 2048 and at 2049 + k * 131072
  constexpr uint64_t kSystemPages = 6 + 4 + 995, kScanPages = 3 * 2040, kBlanks = 513 + 4;
  EXPECT_EQ(production.serialLineBytes, (2 * kSystemPages + kScanPages) * 2560 + kBlanks * 512);
  const flashsim::FlashTimes& t = part.times;
  EXPECT_EQ(production.serialUs, kSystemPages * (2 * 500 + t.pageProgramUs + t.pageReadUs) +
                                     kScanPages * (500 + t.pageReadUs) + 2040 * (500 + t.blockEraseUs) +
                                     kBlanks * (500 + t.pageProgramUs));
  struct ScanCase {
    uint32_t mode, pages, read;
  } scans[] = {{0, 64, 3}, {1, 64, 2}, {2, 64, 1}, {3, 64, 0}, {0, 2, 2}, {0, 0, 0}};
  for (const ScanCase& c : scans) {
    EXPECT_EQ(ScanPagesPerBlock(c.mode, c.pages), c.read) << "mode " << c.mode << ", " << c.pages << " pages";
  }
}

TEST(BenchFloorTest, GoalsAreMetOnlyWithinTheirRatio) {
  const auto goals = ParseGoals(
      "P1 16 disks: a heading, not a goal\n"
      "P1_16 11.5 10.0 1.15\n"
      "P3_lba 1.48 1.0 1.10\n"
      "P2_memory 1.9 1.0 2.0 extra\n"
      "P2_zero 1.0 0 2.0\n");
  ASSERT_EQ(goals.size(), 3u);
  EXPECT_TRUE(goals[0].Met()) << "exactly at the goal";
  EXPECT_FALSE(goals[1].Met());
  EXPECT_FALSE(goals[2].Met()) << "no floor: nothing to judge against";
  EXPECT_FALSE(AllMet(goals));
  const std::string report = GoalReport(goals);
  EXPECT_NE(report.find("NOT MET"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 17), "goals met 1 of 3\n") << report;
  EXPECT_TRUE(AllMet({goals[0]}));
  EXPECT_FALSE(AllMet({})) << "no goal measured is no goal met";
}

}  // namespace
}  // namespace zql::bench
