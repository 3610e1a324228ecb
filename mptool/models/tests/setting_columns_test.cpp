// The columns of the two setting choosers: the setting-file list and the packed-setting chooser
// show the same setting keys in the same order, and the columns each names stand where its
// rows and widths look for them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mptool/models/ini_selection.h"
#include "mptool/packed_setting.h"

namespace zql::mptool {
namespace {

// Every typed entry as section$key$type, but for the keys one chooser shows alone.
template <size_t N>
std::vector<std::string> SettingKeys(const std::array<const char*, N>& entries,
                                     std::initializer_list<std::string_view> ownKeys) {
  std::vector<std::string> keys;
  for (const char* text : entries) {
    ColumnEntry e = ParseColumnEntry(text);
    if (e.type == 0) continue;
    bool own = false;
    for (std::string_view k : ownKeys) own = own || e.key == k;
    if (!own) keys.push_back(e.section + "$" + e.key + "$" + e.type);
  }
  return keys;
}

TEST(SettingColumns, BothChoosersShowTheSameKeysAndNameTheirColumnsRight) {
  EXPECT_EQ(SettingKeys(kIniColumnEntries, {"DOS_Volume", "FLASH"}), SettingKeys(kKrxColumnEntries, {"Version"}));

  struct Case {
    const char* name;
    const char* entry;
    const char* header;
  } cases[] = {
      {"list: PN", kIniColumnEntries[kIniPnColumn], "PN"},
      {"list: note", kIniColumnEntries[kIniNoteColumn], "Note"},
      {"list: first supervisor column", kIniColumnEntries[kIniFirstSupervisorColumn], "BOUNDARY_CHECK"},
      {"list: last supervisor column", kIniColumnEntries[kIniLastSupervisorColumn], "CIS_File"},
      {"list: file name", kIniColumnEntries[kIniFileNameColumn], "INI FileName"},
      {"list: file date", kIniColumnEntries[kIniFileDateColumn], "INI FileDate"},
      {"packed: first supervisor column", kKrxColumnEntries[kKrxFirstSupervisorColumn], "VID"},
      {"packed: last supervisor column", kKrxColumnEntries[kKrxLastSupervisorColumn], "INI FileDate"},
      {"packed: source name", kKrxColumnEntries[kKrxIniNameColumn], "INI FileName"},
      {"packed: source date", kKrxColumnEntries[kKrxIniDateColumn], "INI FileDate"},
      {"packed: file name", kKrxColumnEntries[kKrxFileNameColumn], "KRX FileName"},
      {"packed: file date", kKrxColumnEntries[kKrxFileDateColumn], "KRX FileDate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseColumnEntry(c.entry).header, c.header);
  }
}

}  // namespace
}  // namespace zql::mptool
