/*
 * Checks the joined text for sixteen logs, first all empty and then with two filled.
 */
#include "mptool/models/report_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace zql::mptool {
namespace {

TEST(ReportText, JoinsStartTimeNonEmptyPortLogsAndEndTime) {
  std::array<std::string, 16> logs;
  const std::string start = "Starting Time: 08:15:00\r\n";
  const std::string end = "Ending Time: 08:17:42\r\n";
  EXPECT_EQ(BuildReportText("", logs, ""), "\r\n") << "before any run";

  // Both logs end in a line break of their own, so the added one shows as an empty line after each
  // in the expected text.
  logs[2] = "Device 3:0x91\r\n\tMP Version:2.103\r\n";
  logs[6] = "Device 7:0x91\r\n\t### Err: Chip version is invalid.\r\n";
  EXPECT_EQ(BuildReportText(start, logs, end), start + "\r\n" + logs[2] + "\r\n" + logs[6] + "\r\n" + end);
}

}  // namespace
}  // namespace zql::mptool
