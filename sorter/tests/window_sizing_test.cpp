// The 4K two-plane engine's window sizing on its own: the AutoDiskSize search in MB and in percent,
// the caps on the window size and the capacity, and the spare split of a window.
#include <gtest/gtest.h>

#include <string>

#include "sorter/c9930_4k.h"

namespace zql::sorter {
namespace {

// Builds the geometry the cases share: 128 pages of 8 sectors, so 1,024 sectors a block, and the
// blocks of CE 0 as an even share of the total. With 8 CEs and 131,072 blocks that share is
// 16,384. A case then sets only the search mode, the entries and the limits it is about.
SizingInputs Flash(int ces, int dies, int64_t blocks, int64_t good) {
  SizingInputs in;
  in.ces = ces;
  in.dies = dies;
  in.total = blocks;
  in.good = good;
  in.pagesPerBlock = 128;
  in.sectorsPerPage = 8;
  in.blocksOfCe0 = static_cast<int>(blocks / ces);
  in.blocksPerWindow = 3820;
  return in;
}

TEST(WindowSizing, SearchesAndCapsAsTheLinesSay) {
  struct Case {
    const char* name;
    SizingInputs in;
    std::vector<std::string> lines;  // in order
    Sizing expected;
  };
  SizingInputs percentOfLarge = Flash(8, 1, 8 * 16384, 8 * 16384);
  percentOfLarge.diskSizeMode = 3;
  // The expected log names the second entry: half of 134,217,728 sectors is 67,108,864, and the
  // 67,176,233 printed for it is below the 131,006,464 on the other side of the comparison.
  percentOfLarge.autoDiskSize = {150, 50};
  SizingInputs noEntry = Flash(1, 1, 8192, 8000);
  noEntry.diskSizeMode = 1;
  noEntry.autoDiskSize = {0, 64};
  SizingInputs tooLarge = Flash(1, 1, 8192, 8100);
  tooLarge.diskSizeMode = 2;
  tooLarge.autoDiskSize = {5000, 64};
  SizingInputs wrongParameters = Flash(1, 1, 1024, 1000);
  wrongParameters.maxBadPerPlane = 200;
  wrongParameters.diskSizeMode = 2;
  wrongParameters.autoDiskSize = {400};
  const Case cases[] = {
      // 1,024 x 131,072 x 50 passes 32 bits: the entry is half the flash, 32,768 MB. Its window
      // would pass 4,092 blocks, and the first estimate's 34 windows stay (the build refuses them).
      {"a percentage of a large flash", percentOfLarge,
       {"   => AutoDiskSize-2: 131006464 >= 50 %(32768 MB,67176233)\r\n",
        "      Wrong parameters: LB/W=0x1006, nn=8091, n=8098\r\n", "   Adjust Max LBA = 67176233, 67043264\r\n",
        "   MaxWindows=34/4092, MaxLBA=67043264, Size=32735 MB\r\n"},
       {34, 4092, 67043264}},
      {"mode 1 with a first entry of 0: no entry is tried", noEntry,
       {"   Adjust Max LBA = 7995392, 7823296\r\n", "   MaxWindows=2/3820, MaxLBA=7823296, Size=3819 MB\r\n"},
       {2, 3820, 7823296}},
      {"an entry larger than the flash is skipped; the next sets L to exactly R", tooLarge,
       {"   => AutoDiskSize-1: 8097792 >= 5000 MB(10261835)\r\n", "   => AutoDiskSize-2: 8097792 >= 64 MB(133033)\r\n",
        "   Adjust Max LBA = 133033, 131072\r\n", "   MaxWindows=2/66, MaxLBA=131072, Size=64 MB\r\n"},
       {2, 66, 131072}},
      {"wrong parameters: the first estimate's window count stays, and no window holds a sector", wrongParameters,
       {"      Wrong parameters: LB/W=0x0192, nn=211, n=15\r\n", "   MaxWindows=0/402, MaxLBA=0, "}, {0, 402, 0}},
      {"the largest window and the capacity it caps", Flash(1, 1, 16384, 16384),
       {"   ### Disk Size Parameters =>16384,8091,8098\r\n", "   ### Disk Size Parameters =>8095,8091\r\n",
        "   Adjust Max LBA = 16581632, 8380352\r\n", "   MaxWindows=2/4092, MaxLBA=8380352, Size=4091 MB\r\n"},
       {2, 4092, 8380352}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const Sizing s = SizeWindows(c.in, log);
    size_t from = 0;
    for (const std::string& line : c.lines) {
      // Each search starts behind the previous match, so the lines must come in the listed order
      // and one piece of log cannot answer for two of them; other text may lie between.
      const size_t at = log.find(line, from);
      // The assertion has to leave the test here: with npos the sum below would wrap round to a
      // small offset, and the next search would start at a wrong place.
      ASSERT_NE(at, std::string::npos) << line << "\n" << log;
      from = at + line.size();
    }
    EXPECT_EQ(s.windows, c.expected.windows) << log;
    EXPECT_EQ(s.blocksPerWindow, c.expected.blocksPerWindow) << log;
    EXPECT_EQ(s.maxLba, c.expected.maxLba) << log;
    EXPECT_LE(s.maxLba, WindowSectors(s.windows, s.blocksPerWindow, 128, 8)) << "the windows hold the capacity";
  }
}

TEST(WindowSizing, SpareSplitOfAWindow) {
  struct Case {
    int remain, needed, spare, extra;
  };
  // In each row with a surplus, spare + 2 x extra equals remain - needed, with extra at most 5:
  // 104 - 100 = 4 splits into 2 and 1, 111 - 100 = 11 into 1 and 5. A window with nothing over, or
  // one that is short as with 90, gives 0 and 0 and not a negative spare.
  const Case cases[] = {{100, 100, 0, 0}, {90, 100, 0, 0}, {102, 100, 2, 0}, {104, 100, 2, 1}, {106, 100, 2, 2},
                        {108, 100, 2, 3}, {110, 100, 2, 4}, {111, 100, 1, 5}, {150, 100, 40, 5}};
  for (const Case& c : cases) {
    const SpareSplit s = SplitSpareBlocks(c.remain, c.needed);
    EXPECT_EQ(s.spare, c.spare) << c.remain;
    EXPECT_EQ(s.extraReserve, c.extra) << c.remain;
  }
}

}  // namespace
}  // namespace zql::sorter
