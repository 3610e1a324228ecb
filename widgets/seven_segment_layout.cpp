/*
 * Turns a text and a control size into the list of coloured squares that draw it. The text's width
 * is first counted in dot pitches, then the largest whole pitch that fits both directions is
 * chosen, and last a pen walks the characters from left to right, adding each lit dot. The
 * functions keep no state between calls, so the same input gives the same squares.
 */
#include "widgets/seven_segment_layout.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace zql::widgets {

// The order is fixed: digits are indexed by their value, and the colon, stop and dash by the
// kGlyph constants.
const std::array<ClockGlyph, kClockGlyphCount> kClockFont = {{
    {0x7C, 0x82, 0x82, 0x82, 0x7C},  // 0
    {0x00, 0x84, 0xFE, 0x80, 0x00},  // 1
    {0x84, 0xC2, 0xA2, 0x92, 0x8C},  // 2
    {0x44, 0x92, 0x92, 0x92, 0x6C},  // 3
    {0x30, 0x28, 0x24, 0xFE, 0x20},  // 4
    {0x5E, 0x92, 0x92, 0x92, 0x62},  // 5
    {0x78, 0x94, 0x92, 0x92, 0x60},  // 6
    {0x06, 0x02, 0xE2, 0x1A, 0x06},  // 7
    {0x6C, 0x92, 0x92, 0x92, 0x6C},  // 8
    {0x0C, 0x92, 0x92, 0x52, 0x3C},  // 9
    {0x28, 0x00, 0x00, 0x00, 0x00},  // :
    {0x80, 0x00, 0x00, 0x00, 0x00},  // .
    {0x00, 0x08, 0x08, 0x08, 0x00},  // -
}};

bool GlyphDotLit(const ClockGlyph& glyph, int column, int row) {
  return (glyph[static_cast<size_t>(column)] >> (row + 1)) & 1;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A blank counts as wide as it is drawn, so that a run time such as "   1.234" is centred on
// what shows and never runs past the right edge.
int CharUnits(char c) {
  switch (c) {
    case '-': return kClockUnitsDash;
    case '.':
    case ':': return kClockUnitsNarrow;
    default: return kClockUnitsWide;
  }
}

void AddGlyph(std::vector<ClockDot>& out, const ClockGlyph& glyph, int x, int y, int pitch,
              uint32_t colour) {
  // The missing eighth leaves a dark gap between dots: pitch 8 gives squares of 7. Pitch 1 rounds
  // down to 0 and draws nothing.
  const int side = pitch * 7 / 8;
  if (side <= 0) return;
  for (int c = 0; c < kGlyphColumns; ++c) {
    for (int r = 0; r < kGlyphRows; ++r) {
      if (GlyphDotLit(glyph, c, r)) out.push_back({x + pitch * c, y + pitch * r, side, colour});
    }
  }
}

}  // namespace

int ClockTextUnits(std::string_view text) {
  // Starting above zero keeps the division by units in LayoutClockText valid for an empty text.
  int units = kClockUnitsStart;
  for (char c : text) units += CharUnits(c);
  return units;
}

ClockLayout LayoutClockText(std::string_view text, int width, int height) {
  ClockLayout layout;
  layout.units = ClockTextUnits(text);
  // "12:34:56" is 1 + 6 * 6 + 2 * 2 = 41 units; in 200 x 40 the pitch is min(4, 5) = 4, and the
  // origin becomes x 20, y 6.
  layout.pitch = std::max(0, std::min(width / layout.units, height / kClockCellRows));
  layout.originY = (height - kGlyphRows * layout.pitch) / 2;
  layout.originX = (width - layout.pitch * layout.units) / 2 + kClockOriginShiftX;
  return layout;
}

std::vector<ClockDot> ClockDots(std::string_view text, int width, int height, uint32_t dotColour) {
  const ClockLayout layout = LayoutClockText(text, width, height);
  std::vector<ClockDot> dots;
  if (layout.pitch == 0) return dots;
  int pitch = layout.pitch;
  int x = layout.originX;
  int y = layout.originY;
  uint32_t colour = dotColour;
  for (char c : text) {
    if (IsDigit(c)) {
      AddGlyph(dots, kClockFont[static_cast<size_t>(c - '0')], x, y, pitch, colour);
      x += kClockUnitsWide * pitch;
    } else if (c == ':') {
      AddGlyph(dots, kClockFont[kGlyphColon], x, y, pitch, colour);
      x += kClockUnitsNarrow * pitch;
    } else if (c == '.') {
      // Colour, pitch and height stay changed for the rest of the text: at pitch 4 and height 40
      // the fraction is drawn at pitch 3 from y 16. The layout counted these characters at full
      // pitch, so the text ends short of the width reserved for it.
      colour = kClockFractionColour;
      pitch = pitch * 3 / 4;
      y = height * 2 / 5;
      AddGlyph(dots, kClockFont[kGlyphStop], x, y, pitch, colour);
      x += kClockUnitsNarrow * pitch;
    } else if (c == '-') {
      AddGlyph(dots, kClockFont[kGlyphDash], x, y, pitch, colour);
      x += kClockUnitsDash * pitch;
    } else {
      // A blank, and any character the font lacks, leaves a digit-wide gap.
      x += kClockUnitsWide * pitch;
    }
  }
  return dots;
}

std::string FormatClockTime(const char* format, const platform::LocalTime& time) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = time.year - 1900;
  tm.tm_mon = time.month - 1;
  tm.tm_mday = time.day;
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  tm.tm_wday = time.dayOfWeek;
  char text[64] = {};
  // strftime returns 0 when the result and its terminator do not fit the buffer, which gives an
  // empty string.
  const size_t n = std::strftime(text, sizeof text, format, &tm);
  return std::string(text, n);
}

int PointsToLogicalHeight(int points, int pixelsPerInch) {
  const long long product = static_cast<long long>(points) * pixelsPerInch;
  // Adding half of 72 to the magnitude rounds to nearest for either sign: 10 points at 96 per inch
  // is 960, then 996 / 72 = 13, returned as -13.
  const long long rounded = (std::llabs(product) + 36) / 72;
  return static_cast<int>(product < 0 ? rounded : -rounded);
}

}  // namespace zql::widgets
