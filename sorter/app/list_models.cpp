/*
 * Turns a cell, a background column, a clock time or a chosen path into pixel positions, pen
 * numbers, names and a report file for the window. The functions keep no state, and only
 * SaveReport touches the disk.
 */
#include "sorter/app/list_models.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/text_format.h"

namespace zql::sorter {

namespace {
constexpr int kFrameInsetX = 2;
constexpr int kFrameInsetY = 1;
constexpr int kBarInset = 1;
constexpr int kYearDigits = 100;
constexpr const char* kReportExtension = ".TXT";
}  // namespace

BarLayout LayoutBar(const PixelRect& cell, int percent) {
  percent = std::clamp(percent, 0, 100);
  BarLayout b;
  b.frame = {cell.left + kFrameInsetX, cell.top + kFrameInsetY, cell.right - kFrameInsetX, cell.bottom - kFrameInsetY};
  const PixelRect inner{b.frame.left + kBarInset, b.frame.top + kBarInset, b.frame.right - kBarInset,
                        b.frame.bottom - kBarInset};
  // The width comes from the whole cell, but the split is held inside the frame. A cell from 0 to
  // 355 at 50 percent gives 3 + 177 = 180; at 99 percent 354 is cut to 352.
  const int split = std::clamp(inner.left + percent * cell.Width() / 100, inner.left, inner.right);
  b.bar = {inner.left, inner.top, split, inner.bottom};
  b.rest = {split, inner.top, inner.right, inner.bottom};
  return b;
}

GradientColumn GradientAt(int column, int width, int height) {
  GradientColumn g;
  if (width <= 0) return g;
  // The upper limit is 113 - 1 - 56 = 56, so the second pen ends at 112, the last one.
  const int k = std::clamp((column * kGradientPens / 2) / width, 0, kGradientPens - 1 - kGradientSecondPen);
  g.upperPen = k;
  g.lowerPen = kGradientSecondPen + k;
  g.upperLevel = kGradientFirstLevel + g.upperPen;
  g.lowerLevel = kGradientFirstLevel + g.lowerPen;
  // Widened to 64 bits so that the product cannot overflow an int.
  g.y = static_cast<int>(static_cast<int64_t>(column) * height / width);
  return g;
}

std::string TestResultTitle(int port) { return FormatText(" Slot-%d: Test Result ... ...", {port + 1}); }

std::string DefaultReportName(const platform::LocalTime& t, int port) {
  // The port goes in as passed, without the + 1 of the title: port 0 on 5 March 2024 at 14:07:09
  // gives "240305140709-0.txt".
  return FormatText("%02d%02d%02d%02d%02d%02d-%d.txt",
                    {t.year % kYearDigits, t.month, t.day, t.hour, t.minute, t.second, port});
}

std::filesystem::path ReportSavePath(const std::filesystem::path& chosen) {
  std::string name = chosen.filename().string();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Searched after upper-casing, so "a.txt" becomes "A.TXT" and gets no second extension.
  if (name.find(kReportExtension) == std::string::npos) name += kReportExtension;
  return chosen.parent_path() / name;
}

bool SaveReport(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush brings out write errors still hidden in the buffer, such as a full disk.
  return static_cast<bool>(out.flush());
}

}  // namespace zql::sorter
