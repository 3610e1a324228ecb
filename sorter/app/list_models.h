// The geometry and texts of the window's lists and decoration, without widgets: where a status
// row's bar and its two text colours fall, which grey pens the background's lines take, and the
// test result dialog's title, default file name, saved path and file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/clock.h"

namespace zql::sorter {

inline constexpr int kStatusRowHeight = 19;
inline constexpr int kStatusColumnWidth = 355;
inline constexpr int kLetterColumnWidth = 48;
inline constexpr int kFlashColumnWidth = 210;
inline constexpr uint32_t kResetBarColour = 0xC83232;
inline constexpr uint32_t kFurtherColour = 0xFA6464;
// Narrowing of a coloured row's fill on the left and right.
inline constexpr int kColouredRowInset = 2;

struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  int Width() const { return right - left; }
  bool operator==(const PixelRect&) const = default;
};

// A row with its progress shown: the frame inset by 2 and 1 pixels, inside it (1 more) the bar
// part from the left to percent x cell width / 100, the rest after it.
struct BarLayout {
  PixelRect frame;
  PixelRect bar;
  PixelRect rest;
};
BarLayout LayoutBar(const PixelRect& cell, int percent);

// The background: 113 grey pens, levels 13 to 125. Column j of a client w wide draws a line with
// pen k = (j x 113 / 2) / w and one with pen 56 + k.
inline constexpr int kGradientPens = 113;
inline constexpr int kGradientFirstLevel = 13;
inline constexpr int kGradientSecondPen = 56;
struct GradientColumn {
  int upperPen = 0, lowerPen = 0;
  int upperLevel = 0, lowerLevel = 0;
  int y = 0;  // j x h / w: where both lines leave the side
};
GradientColumn GradientAt(int column, int width, int height);

// Dialog 104.
std::string TestResultTitle(int port);
// "%y%m%d%H%M%S-<port>.txt".
std::string DefaultReportName(const platform::LocalTime& now, int port);
// The chosen path with its file name upper-cased and ".TXT" added when the name lacks it; the
// folder stays as chosen, which on Linux is another folder in another case.
std::filesystem::path ReportSavePath(const std::filesystem::path& chosen);
// Writes the text unchanged; false when the file cannot be made.
bool SaveReport(const std::filesystem::path& path, const std::string& text);

}  // namespace zql::sorter
