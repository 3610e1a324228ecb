#include "widgets/seven_segment_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zql::widgets {
namespace {

struct LayoutCase {
  const char* name;
  const char* text;
  int width;
  int height;
  ClockLayout expected;
};

TEST(ClockLayoutTest, UnitsPitchAndOrigin) {
  const LayoutCase cases[] = {
      {"time of day", "12:34:56", 200, 40, {41, 4, 20, 6}},
      {"height limits the pitch", "0", 200, 40, {7, 5, 84, 2}},
      {"width limits the pitch", "8888", 100, 80, {25, 4, 2, 26}},
      {"dash is three units", "-", 40, 40, {4, 5, 12, 2}},
      {"stop and colon are two", "1.5:", 100, 40, {17, 5, 9, 2}},
      {"blank counts as wide as it is drawn", "  1.234", 200, 40, {39, 5, 4, 2}},
      {"unknown character counts as a digit", "a", 70, 80, {7, 10, 2, 5}},
      {"empty text", "", 10, 16, {1, 2, 6, 1}},
      {"too low for a dot", "0", 200, 7, {7, 0, 102, 3}},
      {"narrower than the units", "12:34:56", 40, 40, {41, 0, 22, 20}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ClockLayout got = LayoutClockText(c.text, c.width, c.height);
    EXPECT_EQ(got.units, c.expected.units);
    EXPECT_EQ(got.pitch, c.expected.pitch);
    EXPECT_EQ(got.originX, c.expected.originX);
    EXPECT_EQ(got.originY, c.expected.originY);
  }
}

// The dots of one glyph drawn at pitch 8 at the origin, as a 5 x 7 picture.
std::vector<std::string> Picture(const char* text) {
  std::vector<std::string> rows(kGlyphRows, std::string(kGlyphColumns, '.'));
  const ClockLayout layout = LayoutClockText(text, 1000, 64);
  for (const ClockDot& dot : ClockDots(text, 1000, 64, 1)) {
    const int column = (dot.x - layout.originX) / layout.pitch;
    const int row = (dot.y - layout.originY) / layout.pitch;
    rows.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = '#';
  }
  return rows;
}

TEST(ClockLayoutTest, GlyphRowsCountFromTheTop) {
  struct GlyphCase {
    const char* text;
    std::vector<std::string> picture;
  };
  const GlyphCase cases[] = {
      {"-", {".....", ".....", ".###.", ".....", ".....", ".....", "....."}},
      {":", {".....", ".....", "#....", ".....", "#....", ".....", "....."}},
      {"7", {"#####", "#...#", "...#.", "...#.", "..#..", "..#..", "..#.."}},
      {"1", {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
  };
  for (const GlyphCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Picture(c.text), c.picture);
  }
}

TEST(ClockDotsTest, SquaresSitOnThePitchGridWithSevenEighthsSide) {
  // "12:34:56" in 200 x 40: pitch 4, origin (20, 6), squares of side 3.
  const std::vector<ClockDot> dots = ClockDots("12:34:56", 200, 40, 0x00FF00);
  ASSERT_FALSE(dots.empty());
  // The first lit dot of "1" is column 1, row 1.
  EXPECT_EQ(dots.front().x, 24);
  EXPECT_EQ(dots.front().y, 10);
  EXPECT_EQ(dots.front().side, 3);
  EXPECT_EQ(dots.front().colour, 0x00FF00u);
  // The first colon follows two digits: x = 20 + 2 x 24, rows 2 and 4.
  size_t colonDots = 0;
  for (const ClockDot& dot : dots) {
    if (dot.x == 68) {
      ++colonDots;
      EXPECT_TRUE(dot.y == 14 || dot.y == 22) << dot.y;
    }
  }
  EXPECT_EQ(colonDots, 2u);
}

TEST(ClockDotsTest, FractionIsSmallerLowerAndDarkRed) {
  // "1.5" in 100 x 40: units 15, pitch 5, origin (14, 2); after "." pitch 3 and row origin 16.
  const std::vector<ClockDot> dots = ClockDots("1.5", 100, 40, 0x00FF00);
  std::vector<ClockDot> whole, fraction;
  for (const ClockDot& dot : dots) (dot.colour == kClockFractionColour ? fraction : whole).push_back(dot);
  ASSERT_EQ(whole.size(), 10u);  // the dots of "1"
  for (const ClockDot& dot : whole) {
    EXPECT_EQ(dot.side, 4);
    EXPECT_EQ(dot.colour, 0x00FF00u);
  }
  ASSERT_FALSE(fraction.empty());
  // The stop: column 0, row 6 of a cell at (44, 16) with pitch 3.
  EXPECT_EQ(fraction.front().x, 44);
  EXPECT_EQ(fraction.front().y, 34);
  for (const ClockDot& dot : fraction) EXPECT_EQ(dot.side, 2);
  // "5" starts two small pitches further on, in the top row of the lower cell.
  EXPECT_EQ(fraction[1].x, 50);
  EXPECT_EQ(fraction[1].y, 16);
}

TEST(ClockDotsTest, NothingIsDrawnWhenTheDotsWouldVanish) {
  const struct {
    const char* text;
    int width, height;
  } cases[] = {{"0", 200, 7}, {"12:34:56", 40, 40}, {"0", 7, 8}};  // pitch 0, 0 and 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(ClockDots(c.text, c.width, c.height, 0x00FF00).empty());
  }
}

TEST(ClockDotsTest, BlanksAndUnknownCharactersLeaveADigitWideGap) {
  const ClockLayout layout = LayoutClockText(" a1", 300, 40);
  const std::vector<ClockDot> dots = ClockDots(" a1", 300, 40, 0x00FF00);
  ASSERT_FALSE(dots.empty());
  // "1" has no dot in column 0; its first is column 1 of the third cell.
  EXPECT_EQ(dots.front().x, layout.originX + 12 * layout.pitch + layout.pitch);
  EXPECT_EQ(dots.size(), 10u);
}

TEST(ClockTimeTextTest, FormatsTheLocalTime) {
  const platform::LocalTime t{2026, 1, 2, 8, 5, 9, 0, 5};
  EXPECT_EQ(FormatClockTime("%H:%M:%S", t), "08:05:09");
  EXPECT_EQ(FormatClockTime("%Y-%m-%d", t), "2026-01-02");
}

TEST(FontHeightTest, PointsRoundToTheNearestPixelAndAreNegative) {
  const struct {
    int points, dpi, height;
  } cases[] = {
      {12, 96, -16}, {10, 96, -13}, {11, 96, -15}, {9, 96, -12},
      {12, 120, -20}, {1, 36, -1},  // exactly half a pixel rounds away from zero
      {0, 96, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.points << " pt at " << c.dpi << " dpi");
    EXPECT_EQ(PointsToLogicalHeight(c.points, c.dpi), c.height);
  }
}

}  // namespace
}  // namespace zql::widgets
