// The type-2 two-plane engine's pure parts: its window sizing in and out of LGA mode, the
// AutoDiskSize search that ends without a size, the type-B counter's walk through its table, and
// its timing table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorter/c9930_byte.h"

namespace zql::sorter {
namespace {

// One CE of one die of 4,148 blocks of 128 pages of 16 sectors, none bad.
SizingInputs LgaFlash() {
  SizingInputs in;
  in.ces = 1;
  in.dies = 1;
  in.total = in.good = 4148;
  in.pagesPerBlock = 128;
  in.sectorsPerPage = 16;
  in.blocksOfCe0 = 4148;
  in.blocksPerWindow = 1908;
  return in;
}

TEST(ByteSizing, LgaModeDoublesTheWindowsAndShiftsTheCap) {
  struct Case {
    const char* name;
    SizingInputs in;
    bool lga;
    std::vector<std::string> lines;
    int windows, blocksPerWindow;
    int64_t maxLba;
    bool noBin;
  };
  SizingInputs autoFits = LgaFlash();
  autoFits.diskSizeMode = 2;
  autoFits.autoDiskSize = {5000, 1000};
  SizingInputs autoTooLarge = LgaFlash();
  autoTooLarge.diskSizeMode = 1;
  autoTooLarge.autoDiskSize = {5000, 1000};  // mode 1 tries the first entry only
  const Case cases[] = {
      // 4,098 blocks for one window: W is capped at 2,046, the capacity at W << 11 less 64.
      {"out of LGA mode", LgaFlash(), false,
       {"   ###=>4148,4096,4100\r\n", "   MaxWindows=1/2046, MaxLBA=4190144, Size=2045 MB\r\n"}, 1, 2046, 4190144, false},
      // Two windows on the die: W 2,025 (the far bound), the cap W << 12 less 64 above what the
      // windows' 1,012 runs of two hold.
      {"LGA mode", LgaFlash(), true,
       {"   ###=>4148,4096,2028\r\n", "   Adjust Max LBA = 8298496, 8294336\r\n", "   Adjust Max LBA = 8294336, 8290304\r\n",
        "   MaxWindows=2/2025, MaxLBA=8290304, "},
       2, 2025, 8290304, false},
      {"an AutoDiskSize entry that fits", autoFits, true,
       {"   => AutoDiskSize-1: 8298496 >= 5000 MB(", "   => AutoDiskSize-2: 8298496 >= 1000 MB(2050333)\r\n",
        "   MaxWindows=2/500, MaxLBA=2047936, "},
       2, 500, 2047936, false},
      {"DiskSizeMode 1 with a too large entry", autoTooLarge, true,
       {"   => AutoDiskSize-1: 8298496 >= 5000 MB(", "### Error: No BIN allocated.\r\n"}, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const ByteSizing out = SizeByteWindows(c.in, c.lga, log);
    size_t from = 0;
    for (const std::string& line : c.lines) {
      const size_t at = log.find(line, from);
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
      from = at + line.size();
    }
    EXPECT_EQ(out.noBin, c.noBin);
    if (c.noBin) {
      EXPECT_EQ(log.find("MaxWindows"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(out.sizing.windows, c.windows);
    EXPECT_EQ(out.sizing.blocksPerWindow, c.blocksPerWindow);
    EXPECT_EQ(out.sizing.maxLba, c.maxLba);
  }
}

// The counter as the build walks it from 640: no pair starts at 766 or 767 (nor covers them),
// the last pair ends at the table's end, and one more is refused.
TEST(ByteTypeB, TheCounterSkipsTheMarkAndKeepsEachPairInside) {
  std::vector<int> offsets;
  int counter = kByteTypeBFirst;
  for (;;) {
    counter = NextTypeBOffset(counter);
    if (counter < 0) break;
    offsets.push_back(counter);
    counter += 3;
  }
  ASSERT_EQ(offsets.size(), 42u + 85u);
  EXPECT_EQ(offsets[41], 763);
  EXPECT_EQ(offsets[42], 768);
  EXPECT_EQ(offsets.back(), 1020);
  for (int at : offsets) EXPECT_TRUE(at + 2 < 766 || at > 767) << at;
  EXPECT_EQ(NextTypeBOffset(1022), -1);
}

TEST(ByteTiming, TheTemplatesOf94AndOtherPageCounts) {
  const PageBytes t94 = BuildByteTimingTable(94);
  const PageBytes t128 = BuildByteTimingTable(128);
  ASSERT_EQ(t94.size(), 1024u);
  ASSERT_EQ(t128.size(), 1024u);
  // Template bytes 0-63 eight times, then bytes 64-127 eight times.
  for (size_t copy = 0; copy < 8; ++copy) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(t94[copy * 64 + 1], 0x54);
    EXPECT_EQ(t94[copy * 64 + 2], 3);
    EXPECT_EQ(t94[copy * 64 + 3], 1);
    EXPECT_EQ(t94[copy * 64 + 5], 0);
    EXPECT_EQ(t94[512 + copy * 64 + (91 - 64)], 0x54);
    EXPECT_EQ(t94[512 + copy * 64 + (93 - 64)], 1);
    EXPECT_EQ(t128[copy * 64 + 2], 2);
    EXPECT_EQ(t128[copy * 64 + 4], 3);
    EXPECT_EQ(t128[copy * 64 + 5], 0);
    EXPECT_EQ(t128[512 + copy * 64 + 62], 3);
    EXPECT_EQ(t128[512 + copy * 64 + 63], 2);
  }
}

}  // namespace
}  // namespace zql::sorter
