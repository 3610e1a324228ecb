/*
 * Puts a line break before each piece after the start time, so an empty log adds no blank line and
 * nothing is added behind the end time.
 */
#include "mptool/models/report_text.h"

namespace zql::mptool {

namespace {
constexpr std::string_view kLineBreak = "\r\n";
}

std::string BuildReportText(std::string_view startTime, std::span<const std::string> portLogs,
                            std::string_view endTime) {
  std::string text(startTime);
  for (const std::string& log : portLogs) {
    if (log.empty()) continue;
    text += kLineBreak;
    text += log;
  }
  text += kLineBreak;
  text += endTime;
  return text;
}

}  // namespace zql::mptool
