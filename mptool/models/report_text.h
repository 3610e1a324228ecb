// The text of the report dialog: what the last run left in the port logs, framed by its start
// and end time texts.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace zql::mptool {

// The start time text; then "\r\n" and each non-empty port log in port order; then "\r\n" and
// the end time text. Before any run both time texts are empty and the result is "\r\n".
std::string BuildReportText(std::string_view startTime, std::span<const std::string> portLogs,
                            std::string_view endTime);

}  // namespace zql::mptool
