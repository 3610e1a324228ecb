// What the sorting tool's tests share: a program folder and a recorder of the window's boxes.
#pragma once
#include <string>
#include <vector>

#include "platform/tests/test_files.h"
#include "sorter/sorting_settings.h"

namespace zql::sorter::testing {

struct RecordedNotices : SortingNotices {
  std::vector<std::string> errors, infos, questions, logs;
  bool answer = true;
  void ErrorBox(const std::string& t) override { errors.push_back(t); }
  void InfoBox(const std::string& t) override { infos.push_back(t); }
  bool AskYesNo(const std::string& t) override {
    questions.push_back(t);
    return answer;
  }
  void Log(const std::string& t) override { logs.push_back(t); }
};

struct FixedDrives : ForeignDrives {
  uint32_t mask = 0;
  explicit FixedDrives(uint32_t m) : mask(m) {}
  uint32_t Mask() override { return mask; }
};

}  // namespace zql::sorter::testing
