/*
 * Formats the short lines that go to a port's log and status text.
 */
#include "mptest/port_texts.h"

#include <cstdarg>
#include <cstdio>

namespace zql::mptest {
namespace {

constexpr uint32_t kSecondsPerHour = 3600;
constexpr uint32_t kSecondsPerMinute = 60;
constexpr double kMegabytesPerSector = 0.0005;

}  // namespace

std::string PortText(const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  // Output beyond 159 characters is cut; the terminator always fits.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string ElapsedTimeLine(uint64_t seconds) {
  // 3,725 seconds give 01 hr, 02 min, 05 secs.
  return PortText("Elasped Time: %02u hr, %02u min, %02u secs\r\n", static_cast<unsigned>(seconds / kSecondsPerHour),
                  static_cast<unsigned>(seconds % kSecondsPerHour / kSecondsPerMinute),
                  static_cast<unsigned>(seconds % kSecondsPerMinute));
}

// 64,000 sectors show as "32.0 MB".
std::string CapacityMegabytes(uint32_t sectors) { return PortText("%.1f MB", sectors * kMegabytesPerSector); }

}  // namespace zql::mptest
