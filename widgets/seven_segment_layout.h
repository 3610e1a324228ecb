// The arithmetic of the dot-matrix clock: its font, how wide a text is, the dot pitch that fits
// the control and every dot square to fill. The widget only fills what this returns.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace zql::widgets {

// Colour values are 0x00BBGGRR, as the programs' windows name them (widgets/colour_value.h).
inline constexpr uint32_t kClockBackColourDefault = 0x000000;
inline constexpr uint32_t kClockDotColourDefault = 0x00FF00;
// Everything after a "." (the fraction of a run time) is drawn small, low and in dark red.
inline constexpr uint32_t kClockFractionColour = 0x000096;

inline constexpr int kGlyphColumns = 5;
inline constexpr int kGlyphRows = 7;
inline constexpr int kClockCellRows = 8;  // the 7 dot rows and one pitch of gap
inline constexpr size_t kClockGlyphCount = 13;
inline constexpr size_t kGlyphColon = 10;
inline constexpr size_t kGlyphStop = 11;
inline constexpr size_t kGlyphDash = 12;

// Width units of the characters; a text's width is kClockUnitsStart plus those of its characters.
inline constexpr int kClockUnitsStart = 1;
inline constexpr int kClockUnitsWide = 6;    // digits, blanks and anything unknown
inline constexpr int kClockUnitsDash = 3;
inline constexpr int kClockUnitsNarrow = 2;  // ":" and "."
inline constexpr int kClockOriginShiftX = 2;

// One byte per column, left to right; bit r + 1 lights row r (top row 0), bit 0 is never used.
using ClockGlyph = std::array<uint8_t, kGlyphColumns>;
extern const std::array<ClockGlyph, kClockGlyphCount> kClockFont;

bool GlyphDotLit(const ClockGlyph& glyph, int column, int row);

int ClockTextUnits(std::string_view text);

// Where a text starts and how far apart its dots are, in a client area of width x height.
// A pitch of 0 means the control is too small to show anything but its background.
struct ClockLayout {
  int units = 0;
  int pitch = 0;
  int originX = 0;
  int originY = 0;
};
ClockLayout LayoutClockText(std::string_view text, int width, int height);

struct ClockDot {
  int x = 0;
  int y = 0;
  int side = 0;
  uint32_t colour = 0;
};
// Every square to fill, in drawing order; squares of side 0 are left out.
std::vector<ClockDot> ClockDots(std::string_view text, int width, int height, uint32_t dotColour);

// The clock's time text: a calendar-time format (such as "%H:%M:%S") applied to a local time.
std::string FormatClockTime(const char* format, const platform::LocalTime& time);

// A font height in logical units for a size in points: negative, so that it names the
// character height rather than the cell height, rounded to the nearest pixel.
int PointsToLogicalHeight(int points, int pixelsPerInch);

}  // namespace zql::widgets
