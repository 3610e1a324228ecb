// The lists' bar, the background's pens and the test result dialog's files.
#include "sorter/app/list_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/tests/test_files.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;

TEST(SortingBar, FillsThePercentOfTheCellInsideItsFrame) {
  // The split is where the filled part ends and the rest begins, and it is held between 3 and 352.
  // 50 percent puts it at 180, 150 stops at 352 and -5 at 3.
  const PixelRect cell{0, 0, kStatusColumnWidth, kStatusRowHeight};
  struct Case {
    int percent;
    int split;
  } cases[] = {{0, 3}, {50, 3 + 177}, {100, 352}, {150, 352}, {-5, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    const BarLayout b = LayoutBar(cell, c.percent);
    EXPECT_EQ(b.frame, (PixelRect{2, 1, 353, 18}));
    EXPECT_EQ(b.bar, (PixelRect{3, 2, c.split, 17}));
    EXPECT_EQ(b.rest, (PixelRect{c.split, 2, 352, 17}));
  }
}

TEST(SortingGradient, FirstAndLastColumnsTakeTheirPens) {
  // The upper pen is 56 * column / width in whole numbers: column 150 of 300 gives 28, and 1 of
  // 1000 gives 0. The lower pen is 56 further on, and each grey level is its pen plus 13.
  struct Case {
    int column, width, upper, lower, upperGrey, lowerGrey;
  } cases[] = {
      {0, 300, 0, 56, 13, 69},
      {300, 300, 56, 112, 69, 125},
      {150, 300, 28, 84, 41, 97},
      {1, 1000, 0, 56, 13, 69},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const GradientColumn g = GradientAt(c.column, c.width, 200);
    EXPECT_EQ(g.upperPen, c.upper);
    EXPECT_EQ(g.lowerPen, c.lower);
    EXPECT_EQ(g.upperLevel, c.upperGrey);
    EXPECT_EQ(g.lowerLevel, c.lowerGrey);
  }
  EXPECT_EQ(GradientAt(150, 300, 200).y, 100);
}

TEST(SortingReport, TitleAndDefaultName) {
  // Slots count from 0 in code and from 1 in the title.
  EXPECT_EQ(TestResultTitle(0), " Slot-1: Test Result ... ...");
  EXPECT_EQ(DefaultReportName({2026, 3, 4, 9, 8, 7, 0, 0}, 15), "260304090807-15.txt");
}

TEST(SortingReport, SaveUpperCasesTheNameOnlyAndWritesTheTextUnchanged) {
  testfiles::TempFolder folder;
  const fs::path lower = folder.path() / "reports";
  fs::create_directories(lower);
  // Only a .txt ending is taken as it is; any other, such as .log, gets .TXT added after it.
  struct Case {
    const char* chosen;
    const char* saved;
  } cases[] = {{"report", "REPORT.TXT"}, {"report.txt", "REPORT.TXT"}, {"a.log", "A.LOG.TXT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    const fs::path path = ReportSavePath(lower / c.chosen);
    EXPECT_EQ(path, lower / c.saved);
    // Percent signs would be changed if the text were used as a format string, and the mixed line
    // ends if it were written with conversion.
    const std::string text = "100% done %s %d\r\nline\n";
    ASSERT_TRUE(SaveReport(path, text));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
  EXPECT_FALSE(SaveReport(folder.path() / "missing" / "R.TXT", "x")) << "a file that cannot be made is reported";
}

}  // namespace
}  // namespace zql::sorter
