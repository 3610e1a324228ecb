/*
 * Formats a test record as tab-separated text and appends it to a log file, reopening the file on
 * each call.
 */
#include "sorter/test_time_log.h"

#include <fstream>

#include "platform/text_format.h"

namespace zql::sorter {

namespace {
constexpr std::string_view kLevelCodes[] = {"(000)", "(081)", "(082)", "(181)", "(182)", "(141)", "(142)",
                                            "(121)", "(122)", "(111)", "(112)", "(114)", "(118)"};
}  // namespace

std::string_view SortingLevelCode(int methodIndex) {
  if (methodIndex < 0 || static_cast<size_t>(methodIndex) >= std::size(kLevelCodes)) return "(\?\?\?)";
  return kLevelCodes[methodIndex];
}

std::string TestTimeText(const TestTimeRecord& r) {
  std::string text = FormatText("\r\n%s\t%s\t", {platform::TimestampText(r.end), r.flashText});
  text += SortingLevelCode(r.sortingMethodIndex);
  // The pattern number prints one higher than stored, so 0 gives 1ptn; the Ecc index prints
  // unchanged.
  text += FormatText("+(%dptn)+(Ecc-%d)", {r.sortingPatternNumber + 1, r.sortingEccIndex});
  text += FormatText("+(MP%d%d%d)+(S%d)", {r.mpDigits[0], r.mpDigits[1], r.mpDigits[2], r.flashTimingIndex});
  text += FormatText("\t%s", {r.completion});
  return text;
}

bool AppendTestTime(const std::filesystem::path& path, const TestTimeRecord& record) {
  // Binary mode keeps Windows from turning the record's CRLF into CR CR LF.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return false;
  std::string text = TestTimeText(record);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the test lets a failed buffered write return false.
  return static_cast<bool>(out.flush());
}

}  // namespace zql::sorter
