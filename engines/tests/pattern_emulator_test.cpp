// The shared block pattern tests on emulated disks: a block the flash programs and reads back
// cleanly passes and is left erased; a block whose program fails, or whose pages read back with
// more flipped bits than the test tolerates, fails and keeps what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drive/drive_objects.h"
#include "drive/scsi_sender.h"
#include "drive/tests/fake_device.h"
#include "engines/block_patterns.h"
#include "engines/engine_family.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station_storage.h"
#include "flashsim/tests/station_fixture.h"
#include "platform/storage.h"

namespace zql::engines {
namespace {

constexpr uint32_t kBlocks = 16;
constexpr uint32_t kPages = 8;
constexpr uint32_t kPageSize = 2048;
constexpr uint32_t kSpareSize = 64;
constexpr uint32_t kTestedBlock = 5;
constexpr uint32_t kBlockSectors = kPages * 4;

class PatternTest : public flashsim::testing::StationTest {
 protected:
  void SetUp() override {
    StationTest::SetUp();
  }
  void TearDown() override {
    drive_.reset();
    platform::SetStorage(nullptr);
    station_.reset();
    platform::SetClock(nullptr);
  }

  // A fresh two-CE disk; the flash of an earlier case is removed first.
  drive::CChipDrive& Plug(const std::string& chip, const std::string& faults, bool interleaved) {
    return PlugDisk("chip = " + chip + "\nflash_id = 98 DA 90 15 76\nces = 2\nblocks = " + std::to_string(kBlocks) +
                    "\npages = " + std::to_string(kPages) + "\npage_size = " + std::to_string(kPageSize) +
                    (interleaved ? "\nbus = interleaved\n" : "\n") + faults);
  }
  // One CE of small pages: 64 pages of 512 bytes a block.
  drive::CChipDrive& PlugSmallPages(const std::string& faults) {
    drive::CChipDrive& d = PlugDisk("chip = 0x41\nflash_id = EC 75 24\nces = 1\nblocks = " + std::to_string(kBlocks) +
                                    "\npages = 64\npage_size = 512\n" + faults);
    d.ceCount = 1;
    d.pagesPerBlock = 64;
    d.totalBlocks = kBlocks;
    return d;
  }
  drive::CChipDrive& PlugDisk(const std::string& disk1) {
    drive_.reset();
    platform::SetStorage(nullptr);
    station_.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    station_ = Make("[station]\nseed = 11\n\n[disk1]\n" + disk1);
    EXPECT_NE(station_, nullptr);
    platform::SetStorage(std::make_shared<flashsim::StationStorage>(station_));
    const uint32_t handle = platform::Storage().OpenVolume(platform::VolumePath(station_->DriveLetter(0)));
    drive_ = std::make_unique<drive::CChipDrive>(drive::DiskLink{sender_, handle}, drive::testing::DefaultSettings());
    drive_->ceCount = 2;
    drive_->blocksPerCe[0] = drive_->blocksPerCe[1] = kBlocks;
    drive_->pagesPerBlock = kPages;
    drive_->sectorsPerPage = 4;
    drive_->totalBlocks = 2 * kBlocks;
    return *drive_;
  }

  // Data and spare of a page of the tested block, as the emulated flash holds it.
  std::vector<uint8_t> Page(uint32_t ce, uint32_t page) {
    flashsim::NandGeometry g;
    g.blocks = kBlocks;
    g.pagesPerBlock = kPages;
    g.pageSize = kPageSize;
    auto bytes = flashsim::ReadNandPage(folder_.path() / "disk1" / ("ce" + std::to_string(ce) + ".nand"), g,
                                        uint64_t{kTestedBlock} * kPages + page);
    // a page the file cannot give (a table that names no block) fails the test and reads as
    // erased, so that the test goes on to its other checks
    if (!bytes) ADD_FAILURE() << "page " << page << " of block " << kTestedBlock << " lies beyond the flash";
    return bytes ? *bytes : std::vector<uint8_t>(g.PageStride(), 0xFF);
  }
  bool BlockErased(uint32_t ce) {
    for (uint32_t p = 0; p < kPages; ++p) {
      const auto page = Page(ce, p);
      if (page.size() != kPageSize + kSpareSize) return false;
      if (!std::all_of(page.begin(), page.end(), [](uint8_t b) { return b == 0xFF; })) return false;
    }
    return true;
  }

  std::shared_ptr<flashsim::Station> station_;
  drive::ScsiSender sender_;
  std::unique_ptr<drive::CChipDrive> drive_;
};

struct BlockCase {
  const char* name;
  std::string faults;
  int passed;
  bool erased;  // a passed block is erased by the test; a failed one keeps what it was given
};

TEST_F(PatternTest, SingleBlockPassesOnlyWhenProgramAndReadBackHold) {
  const BlockCase cases[] = {
      {"clean", "", 1, true},
      // The failing program leaves the block as it was: erased.
      {"program fails", "program_fail = 0:5\n", 0, true},
      // The test reads raw: one flipped bit per sector is already more than it allows per block.
      {"bit flips", "bit_flips = 1\necc_bits = 4\n", 0, false},
  };
  for (const auto& c : cases) {
    for (SpareCompare mode : {SpareCompare::DataAndSpare, SpareCompare::DataAndSpareTag}) {
      SCOPED_TRACE(c.name);
      drive::CChipDrive& d = Plug("0x82", c.faults, false);
      EXPECT_EQ(PatternTestBlock(d, kTestedBlock * kBlockSectors, mode), c.passed);
      EXPECT_EQ(BlockErased(0), c.erased);
    }
  }
}

// The oldest controllers' test tolerates no differing bit. A page with one bit already cleared
// under its pattern (the running sum from 0 makes each page's first byte odd here) reads back with
// that single bit wrong.
TEST_F(PatternTest, ExactTestFailsOnASingleDifferingBit) {
  constexpr std::array<uint8_t, 8> kSteps = {1, 13, 2, 5, 7, 11, 3, 17};
  for (bool oneBitCleared : {false, true}) {
    SCOPED_TRACE(oneBitCleared ? "one bit cleared" : "clean");
    drive::CChipDrive& d = Plug("0x32", "", false);
    if (oneBitCleared) {
      const std::vector<uint8_t> data = {0xFE};
      ASSERT_EQ(station_->disk(0).ProgramPage(0, kTestedBlock, 3, data, {}), flashsim::NandStatus::Ok);
    }
    EXPECT_EQ(ExactPatternTestBlock(d, kTestedBlock * kBlockSectors, kPages / 8, kSteps, 0), oneBitCleared ? 0 : 1);
    EXPECT_EQ(BlockErased(0), !oneBitCleared);
  }
}

// The stepped pattern of the plane-group controllers over a block of 64 small pages, read back as
// page slots (raw: a single flipped bit fails the block) or as corrected half pages.
TEST_F(PatternTest, SteppedPatternPassesOnlyWhenProgramAndReadBackHold) {
  struct Case {
    const char* name;
    std::string faults;
    int passedSlots, passedHalves;
  };
  const Case cases[] = {
      {"clean", "", 1, 1},
      {"program fails", "program_fail = 0:5\n", 0, 0},
      {"one flipped bit a sector", "bit_flips = 1\necc_bits = 4\n", 0, 1},
  };
  flashsim::NandGeometry g;
  g.blocks = kBlocks;
  g.pagesPerBlock = 64;
  g.pageSize = 512;
  for (const Case& c : cases) {
    for (SteppedReadBack mode : {SteppedReadBack::PageSlots, SteppedReadBack::HalfPages}) {
      SCOPED_TRACE(std::string(c.name) + (mode == SteppedReadBack::PageSlots ? ", page slots" : ", half pages"));
      drive::CChipDrive& d = PlugSmallPages(c.faults);
      const int passed = mode == SteppedReadBack::PageSlots ? c.passedSlots : c.passedHalves;
      EXPECT_EQ(SteppedPatternTestBlock(d, kTestedBlock * 64, 64, mode), passed);
      // A passed block is left erased; a failed one keeps what it took.
      const auto first = flashsim::ReadNandPage(folder_.path() / "disk1" / "ce0.nand", g, kTestedBlock * 64 + 63);
      ASSERT_TRUE(first.has_value());
      if (passed) {
        EXPECT_TRUE(std::all_of(first->begin(), first->end(), [](uint8_t b) { return b == 0xFF; }));
      }
    }
  }
}

TEST(SteppedPattern, RunsFromOneBySteps) {
  std::array<uint8_t, 10> b{};
  FillSteppedPattern(b);
  EXPECT_EQ(b, (std::array<uint8_t, 10>{1, 14, 16, 21, 28, 39, 42, 59, 60, 73}));
}

TEST_F(PatternTest, BlockPairFlagsTheLanesThatFailed) {
  struct PairCase {
    const char* name;
    std::string faults;
    int zeroedLane;  // 1, 2: that half's block already holds a page of zeros, which no pattern overwrites
    uint8_t failedA, failedB;
    bool erasedA, erasedB;  // a failing program leaves its half erased
  };
  const PairCase cases[] = {
      {"clean", "", 0, 0, 0, true, true},
      // A difference in one half fails that lane alone; the pair is still erased.
      {"lane A reads back wrong", "", 1, 1, 0, true, true},
      {"lane B reads back wrong", "", 2, 0, 1, true, true},
      // The controller corrects what the flash's code can: the pair passes.
      {"correctable flips", "bit_flips = 2\necc_bits = 4\n", 0, 0, 0, true, true},
      // A read the controller cannot correct fails the command, and with it both lanes; the
      // pair keeps its pages.
      {"uncorrectable flips", "bit_flips = 6\necc_bits = 4\n", 0, 1, 1, false, false},
      // Programming a pair is one command: one failing half fails both.
      {"lane A program fails", "program_fail = 0:5\n", 0, 1, 1, true, false},
      {"lane B program fails", "program_fail = 1:5\n", 0, 1, 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drive::CChipDrive& d = Plug("0x93", c.faults, true);
    const uint32_t a = kTestedBlock * kBlockSectors;
    const uint32_t b = (kBlocks + kTestedBlock) * kBlockSectors;
    if (c.zeroedLane) {
      ASSERT_EQ(d.WriteZeroPage(c.zeroedLane == 1 ? a : b), 1);
    }
    uint8_t failedA = 0;
    uint8_t failedB = 0;
    PatternTestBlockPair(d, a, b, &failedA, &failedB);
    EXPECT_EQ(failedA, c.failedA);
    EXPECT_EQ(failedB, c.failedB);
    EXPECT_EQ(BlockErased(0), c.erasedA);
    EXPECT_EQ(BlockErased(1), c.erasedB);
  }
}

}  // namespace
}  // namespace zql::engines
