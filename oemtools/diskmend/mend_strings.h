// The repair tool's string tables: English (1033), traditional (1028) and simplified (2052)
// Chinese, and the Japanese table (1041), which repeats the English texts. Ids are the dialog's.
#pragma once
#include <cstdint>
#include <string>

namespace zql::diskmend {

namespace text_id {
constexpr int kAboutMenu = 101, kTitle = 102, kDamaged = 103, kEraseWarning = 105, kWriteProtected = 106,
              kWin98Only = 108, kNoDisk = 109, kBadVersion = 112, kNotReady = 113, kFormatFailed = 114,
              kNoLetter = 115, kComplete = 116, kPasswordIs = 117, kConfigure = 118, kCopySystem = 119,
              kCopy = 120, kStop = 121, kExit = 122, kLocked = 123, kWin98OnlyBoot = 124, kNoHelper = 126;
}  // namespace text_id

namespace language {
constexpr int kEnglish = 1033, kTraditionalChinese = 1028, kJapanese = 1041, kSimplifiedChinese = 2052;
}

// The text of `id` in the table of `languageId` (an unknown language takes English); empty for
// an id the tables do not carry. 117 carries a %s for the configured password.
std::string MendText(int languageId, int id);

}  // namespace zql::diskmend
