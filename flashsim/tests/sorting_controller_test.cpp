// The 0xB1 controller's programs: the ROM alone until a program runs, what each downloaded
// program adds, the resets that leave it behind, and the sorting program's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flashsim/stand_in_code.h"
#include "flashsim/tests/command_fixture.h"

namespace zql::flashsim {
namespace {

// 4 KB pages, 128 pages a block; the sorting program's page class is 128, so block b's address is
// b << 7.
constexpr char kScDisk[] =
    "[station]\nseed = 11\n\n[disk1]\nchip = 0xB1\nflash_id = 98 DE 94 93 76 51 A5 3C / 98 DE 94 93 76 51 A5 3C\n"
    "ces = 2\nblocks = 64\npages = 128\npage_size = 4096\nbad_blocks = 1:7\nerase_fail = 1:9\nbit_flips = 6\n"
    "weak_pages = 1:3:17, 1:4:0\n";

std::vector<uint8_t> ScImage(StandInProgram program, const char* codeName) {
  return MakeStandInImage({program, codeName}, 4096);
}

testing::Reply ScDownload(Disk& disk, const std::vector<uint8_t>& image) {
  return Send(disk, Cdb({0xFF, 0x50}), kOut, image.size(), image);
}

// A command of each kind, and whether it is answered, by what runs.
struct ScProbe {
  const char* what;
  std::vector<uint8_t> cdb;
  DataDirection direction;
  size_t length;
};
const ScProbe kScRomCommands[] = {
    {"chip information", Cdb({0xFF, 0x02}), kIn, 16},
    {"ROM page", Cdb({0xFF, 0x06, 0x00, 0x02}), kIn, 512},
    {"status", Cdb({0xFF, 0x01}), kIn, 1},
    {"lamp", Cdb({0xFF, 0x08, 1, 2}), kNone, 0},
    {"before the download", Cdb({0xFF, 0x2D}), kNone, 0},
    {"INQUIRY", Cdb({0x12, 0, 0, 0, 36}), kIn, 36},
};
const ScProbe kScMpCommands[] = {
    {"page read", Cdb({0xFF, 0x25, 0x01, 0, 0, 0x01, 0x00}), kIn, 9216},
    {"flash-ID block", Cdb({0xFF, 0x03, 0x68}), kIn, 512},
    {"table-write mode", Cdb({0xFF, 0x2C}), kIn, 0},
    {"RAM", Cdb({0xFF, 0x11, 0x01, 0x00, 0xA0}), kIn, 512},
};
const ScProbe kScSortingCommands[] = {
    {"banner", Cdb({0xFF, 0xEF}), kIn, 512},
    {"flash ids", Cdb({0xFF, 0xE0}), kIn, 512},
    {"control", Cdb({0xFF, 0xEC}), kNone, 0},
};

void ScExpectAnswered(Disk& disk, std::span<const ScProbe> probes, bool answered) {
  for (const ScProbe& p : probes) {
    SCOPED_TRACE(p.what);
    const Sense s = Send(disk, p.cdb, p.direction, p.length).result.sense;
    if (answered) {
      EXPECT_EQ(s, sense::kNone);
    } else {
      EXPECT_EQ(s, sense::kInvalidOpcode);
    }
  }
}

class SortingControllerTest : public StationTest {};

TEST_F(SortingControllerTest, OnlyTheRomAnswersUntilAProgramRunsAndTheResetsLeaveItBehind) {
  auto station = Make(kScDisk);
  ASSERT_TRUE(station);
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  ScExpectAnswered(disk, kScRomCommands, true);
  ScExpectAnswered(disk, kScMpCommands, false);
  ScExpectAnswered(disk, kScSortingCommands, false);

  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    RamProgram runs;
    const char* codeName;
  };
  std::vector<uint8_t> untagged(4096, 0x5A);
  const Case cases[] = {
      {"the production tool's untagged program", untagged, RamProgram::Mp, ""},
      {"a class's MP code", ScImage(StandInProgram::MpCode, "K4CM"), RamProgram::Mp, "K4CM"},
      {"the sorting program", ScImage(StandInProgram::Sorting, ""), RamProgram::Sorting, ""},
  };
  for (const Case& c : cases) {
    for (uint8_t reset : {0x1D, 0x52}) {
      SCOPED_TRACE(std::string(c.what) + (reset == 0x1D ? ", FF 1D" : ", FF 52"));
      ASSERT_EQ(ScDownload(disk, c.image).result.sense, sense::kNone);
      EXPECT_EQ(disk.State().ramProgram, c.runs);
      EXPECT_EQ(disk.State().ramCodeName, c.codeName);
      ScExpectAnswered(disk, kScRomCommands, true);
      ScExpectAnswered(disk, kScMpCommands, c.runs == RamProgram::Mp);
      ScExpectAnswered(disk, kScSortingCommands, c.runs == RamProgram::Sorting);
      // the reset drops the program and boots again: the ROM alone, a unit attention pending
      EXPECT_EQ(Send(disk, Cdb({0xFF, reset})).result.sense, sense::kNone);
      EXPECT_EQ(disk.State().ramProgram, RamProgram::None);
      ScExpectAnswered(disk, kScMpCommands, false);
      ScExpectAnswered(disk, kScSortingCommands, false);
      EXPECT_EQ(Send(disk, Cdb({0x00})).result.sense, sense::kPowerOnReset);
      ClearAttention(*station);
    }
  }
  // a download of another length is refused and runs nothing
  EXPECT_EQ(ScDownload(disk, std::vector<uint8_t>(4095, 0x5A)).result.sense, sense::kInvalidField);
  EXPECT_EQ(disk.State().ramProgram, RamProgram::None);
}

std::vector<uint8_t> ScTestCdb(uint8_t op, uint8_t ce, uint32_t first, uint32_t second, uint8_t count) {
  auto cdb = Cdb({0xFF, op, ce, static_cast<uint8_t>(first >> 16), static_cast<uint8_t>(first >> 8),
                  static_cast<uint8_t>(first), static_cast<uint8_t>(second >> 16), static_cast<uint8_t>(second >> 8),
                  static_cast<uint8_t>(second)});
  cdb[10] = count;
  return cdb;
}

TEST_F(SortingControllerTest, SortingProgramBannerIdsAndWorstFlipsWithTheWeakPages) {
  auto station = Make(kScDisk);
  ASSERT_TRUE(station);
  Disk& disk = station->disk(0);
  ASSERT_EQ(ScDownload(disk, ScImage(StandInProgram::Sorting, "")).result.sense, sense::kNone);

  const testing::Reply banner = Send(disk, Cdb({0xFF, 0xEF}), kIn, 512);
  EXPECT_EQ(std::string(banner.data.begin(), banner.data.begin() + 7), "SORTING");

  // seven id bytes a CE, eight bytes a row; the rows of absent CEs 0xFF
  const testing::Reply ids = Send(disk, Cdb({0xFF, 0xE0}), kIn, 512);
  const std::vector<uint8_t> row = {0x00, 0x98, 0xDE, 0x94, 0x93, 0x76, 0x51, 0xA5};
  EXPECT_EQ(std::vector<uint8_t>(ids.data.begin(), ids.data.begin() + 8), row);
  EXPECT_EQ(std::vector<uint8_t>(ids.data.begin() + 8, ids.data.begin() + 16), row);
  EXPECT_TRUE(std::all_of(ids.data.begin() + 16, ids.data.begin() + 64, [](uint8_t b) { return b == 0xFF; }));

  // the 18-byte rows of the flash-ID block carry all eight bytes once a program runs
  ASSERT_EQ(ScDownload(disk, std::vector<uint8_t>(4096, 0x5A)).result.sense, sense::kNone);
  const testing::Reply block = Send(disk, Cdb({0xFF, 0x03, 0x68}), kIn, 512);
  EXPECT_EQ(std::vector<uint8_t>(block.data.begin() + 19, block.data.begin() + 27),
            (std::vector<uint8_t>{0x98, 0xDE, 0x94, 0x93, 0x76, 0x51, 0xA5, 0x3C}));
  EXPECT_EQ(block.data[36], 0xAA);
  EXPECT_EQ(block.data[37], 0x55);
  ASSERT_EQ(ScDownload(disk, ScImage(StandInProgram::Sorting, "")).result.sense, sense::kNone);

  // Test pages 0, 17 and 127; blocks 0-9 of CE 1 (test 3 before test 1 and 2 is refused).
  std::vector<uint8_t> list(512, 0);
  list[0] = 0, list[1] = 17, list[2] = 127;
  EXPECT_EQ(Send(disk, ScTestCdb(0xE8, 1, 0, 0, 10), kIn, 1024).result.sense, sense::kInvalidField);
  auto params = Cdb({0xFF, 0xE1, 2, 128, 3});
  ASSERT_EQ(Send(disk, params, kOut, 512, list).result.sense, sense::kNone);
  ASSERT_EQ(Send(disk, ScTestCdb(0xE3, 1, 0, 0, 10)).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, ScTestCdb(0xE4, 1, 0, 0, 10)).result.sense, sense::kInvalidField) << "no pattern yet";
  ASSERT_EQ(Send(disk, Cdb({0xFF, 0xE2, 0x08}), kOut, 3072, Pattern(3072, 3)).result.sense, sense::kNone);
  ASSERT_EQ(Send(disk, ScTestCdb(0xE5, 1, 0, 1 << 7, 5)).result.sense, sense::kNone) << "two planes, 5 pairs";
  const testing::Reply counts = Send(disk, ScTestCdb(0xE8, 1, 0, 0, 10), kIn, 1024);
  ASSERT_EQ(counts.result.sense, sense::kNone);
  std::vector<std::string> failing;
  uint32_t worst = 0;
  for (uint32_t b = 0; b < 10; ++b) {
    for (uint32_t k = 0; k < 3; ++k) {
      const uint8_t v = counts.data[b * 3 + k];
      if (v == 0xFF) failing.push_back(std::to_string(b) + ":" + std::to_string(list[k]));
      else worst = std::max<uint32_t>(worst, v);
    }
  }
  // the weak pages, every tested page of the marked block and of the one whose erase failed in
  // test 1
  EXPECT_EQ(failing, (std::vector<std::string>{"3:17", "4:0", "7:0", "7:17", "7:127", "9:0", "9:17", "9:127"}));
  EXPECT_LE(worst, 6u);
  EXPECT_GT(worst, 0u) << "the seed's flips show";
  EXPECT_TRUE(std::all_of(counts.data.begin() + 30, counts.data.end(), [](uint8_t b) { return b == 0; }));
  // the same seed replays the same counts
  EXPECT_EQ(Send(disk, ScTestCdb(0xE8, 1, 0, 0, 10), kIn, 1024).data, counts.data);

  // refused: a block address that is no block's, a CE or blocks past the flash, a second plane
  // that is not the next block, more counts than the reply holds, a test page the blocks lack
  std::vector<uint8_t> allPages(512, 0);
  for (uint32_t p = 0; p < 128; ++p) allPages[p] = static_cast<uint8_t>(p);
  std::vector<uint8_t> pastTheBlock(512, 0);
  pastTheBlock[0] = 128;
  const SenseCase refused[] = {
      {"address inside a block", &disk, ScTestCdb(0xE8, 1, 5, 0, 1), kIn, 1024, sense::kInvalidField},
      {"CE past the flash", &disk, ScTestCdb(0xE8, 2, 0, 0, 1), kIn, 1024, sense::kOutOfRange},
      {"blocks past the flash", &disk, ScTestCdb(0xE3, 0, 60 << 7, 0, 5), kNone, 0, sense::kOutOfRange},
      {"second plane not the next block", &disk, ScTestCdb(0xE3, 0, 0, 2 << 7, 5), kNone, 0, sense::kInvalidField},
  };
  ExpectSenses(refused, 1);
  ASSERT_EQ(Send(disk, Cdb({0xFF, 0xE1, 2, 128, 128}), kOut, 512, allPages).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, ScTestCdb(0xE8, 0, 0, 0, 9), kIn, 1024).result.sense, sense::kInvalidField)
      << "9 blocks of 128 counts";
  EXPECT_EQ(Send(disk, ScTestCdb(0xE8, 0, 0, 0, 8), kIn, 1024).result.sense, sense::kNone);
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0xE1, 2, 128, 1}), kOut, 512, pastTheBlock).result.sense, sense::kInvalidField);
}

// A part whose second die starts at a power of two has no blocks between its dies: the MP code's
// page reads, writes and block operations there are out of range (05/21/00); the blocks around
// the hole answer.
TEST_F(SortingControllerTest, BlocksBetweenTheDiesAreOutOfRange) {
  auto station = Make(
      "[station]\nseed = 11\n\n[disk1]\nchip = 0xB1\nflash_id = 98 D7 95 32 7A 54\nces = 1\nblocks = 64\n"
      "pages = 128\npage_size = 8192\nmissing_blocks = 20-32\n");
  ASSERT_TRUE(station);
  Disk& disk = station->disk(0);
  ClearAttention(*station);
  ASSERT_EQ(ScDownload(disk, ScImage(StandInProgram::MpCode, "D2")).result.sense, sense::kNone);
  const auto read = [](uint32_t block) {
    const uint32_t address = block << 7;
    return Cdb({0xFF, 0x25, 0, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  };
  const auto write = [](uint32_t block) {
    const uint32_t address = block << 7;
    return Cdb({0xFF, 0x24, 0, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
  };
  const auto erase = [](uint32_t first, uint32_t count) {
    std::vector<uint8_t> p(2048, 0);
    p[2] = static_cast<uint8_t>(count >> 8), p[3] = static_cast<uint8_t>(count);
    p[4] = static_cast<uint8_t>(first >> 8), p[5] = static_cast<uint8_t>(first);
    p[6] = 3;
    for (uint32_t n = 0; n < count; ++n) p[1024 + n / 8] |= static_cast<uint8_t>(1u << (n % 8));
    return p;
  };
  const std::vector<uint8_t> page(1024 + 8192, 0x5A);
  for (uint32_t block : {19u, 20u, 31u, 32u}) {
    SCOPED_TRACE(block);
    const Sense expected = block >= 20 && block < 32 ? sense::kOutOfRange : sense::kNone;
    EXPECT_EQ(Send(disk, read(block), kIn, 9216).result.sense, expected);
    EXPECT_EQ(Send(disk, write(block), kOut, page.size(), page).result.sense, expected);
    EXPECT_EQ(Send(disk, Cdb({0xFF, 0x28}), kOut, 2048, erase(block, 1)).result.sense, expected);
  }
  // A group that reaches into the hole is refused as a whole.
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x28}), kOut, 2048, erase(16, 8)).result.sense, sense::kOutOfRange);
  EXPECT_EQ(Send(disk, Cdb({0xFF, 0x28}), kOut, 2048, erase(12, 8)).result.sense, sense::kNone);
}

}  // namespace
}  // namespace zql::flashsim
