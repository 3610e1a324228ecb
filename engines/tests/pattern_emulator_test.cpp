// The shared block pattern tests on emulated disks: a block the flash programs and reads back
// cleanly passes and is left erased; a block whose program fails, or whose pages read back with
// more flipped bits than the test tolerates, fails and keeps what was written.
#include <gtest/gtest.h>

#include <algorithm>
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
    drive_.reset();
    platform::SetStorage(nullptr);
    station_.reset();
    std::filesystem::remove_all(folder_.path() / "disk1");
    station_ = Make("[station]\nseed = 11\n\n[disk1]\nchip = " + chip +
                    "\nflash_id = 98 DA 90 15 76\nces = 2\nblocks = " + std::to_string(kBlocks) +
                    "\npages = " + std::to_string(kPages) + "\npage_size = " + std::to_string(kPageSize) +
                    (interleaved ? "\nbus = interleaved\n" : "\n") + faults);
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
    return bytes ? *bytes : std::vector<uint8_t>{};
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
