// The selection fixtures (setting records, packs, setting lists) and the keys they were made with,
// shared by the tests of the setting files and of their dialogs.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mptool/packed_setting.h"
#include "mptool/setting_record.h"
#include "platform/build_values.h"
#include "platform/ini_file.h"
#include "platform/source_tree.h"

namespace zql::mptool::testing {

inline std::filesystem::path Fixture(const std::string& name) {
  return platform::SourceTreeDir() / "mptool" / "tests" / "data" / "selection" / name;
}

// The keys the fixtures were made with (not the shipped ones).
inline platform::BuildValues FixtureValues() {
  auto ini = platform::IniFile::Load(Fixture("build-values.ini"));
  EXPECT_TRUE(ini.has_value());
  return platform::BuildValues(ini.value_or(platform::IniFile()));
}
inline PackageKeys TestPackageKeys() { return ReadPackageKeys(FixtureValues()); }
inline RecordKey TestRecordKey() { return ReadRecordKey(FixtureValues()); }

}  // namespace zql::mptool::testing
