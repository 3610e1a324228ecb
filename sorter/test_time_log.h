// "TestTime.LOG": one record per passed disk, appended.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zql::sorter {

struct TestTimeRecord {
  platform::LocalTime end;
  std::string flashText;  // the flash text of the port's list row
  int sortingMethodIndex = 0;
  int sortingPatternNumber = 0;
  int sortingEccIndex = 0;
  std::array<int, 3> mpDigits{};
  int flashTimingIndex = 0;
  std::string completion;
};

// The record's text, beginning with its line end (CRLF, as every log of the tools).
std::string TestTimeText(const TestTimeRecord& record);
// The sorting level code of a method index, "(\?\?\?)" outside 0-12.
std::string_view SortingLevelCode(int methodIndex);
bool AppendTestTime(const std::filesystem::path& path, const TestTimeRecord& record);

}  // namespace zql::sorter
