/*
 * Holds the result code table and answers lookups on it. The group and summary functions find
 * their row through FindResultCode, while the two window functions walk the whole table and keep
 * the rows that have a text for their layout, so row order is also list order. The table is built
 * on first use and only read afterwards, so row pointers stay valid while the program runs.
 */
#include "settings/result_codes.h"

namespace zql::settings {

namespace {
using G = SummaryGroup;
}

const std::vector<ResultCodeInfo>& ResultCodeTable() {
  // Ranges must not overlap, because a lookup takes the first row that fits. A single code has
  // first equal to last, and codes between rows, such as 42 to 59, have no row. A null text only
  // keeps the row out of that list or summary; its group still counts: 30 to 41 appear in neither
  // window yet belong to DosFormat.
  static const std::vector<ResultCodeInfo> table = {
      {0, 0, "0 -   O.K (No Error)", "0 -   O.K (No Error)", "00. O.K (No Error)", G::OwnText},
      {1, 1, "1 -   Operating Mode Current is abnormal (> 100mA)", "1 -   Operating Mode Current is abnormal (> 100mA)",
       "01. Operating Current > 100mA", G::OwnText},
      {2, 2, "2 -   Write-Protect switch is turned on.", "2 -   Write-Protect switch is turned on.",
       "02. Write-Protect switch is turned on", G::OwnText},
      {3, 3, "3 -   No flash chips on board.", "3 -   No flash chips on board.", "03. No flash chips on board", G::OwnText},
      {4, 4, "4 -   The flash chips are not supported.", "4 -   The flash chips are not supported.",
       "04. The flash chips are not supported", G::OwnText},
      {5, 5, "5 -   Process is terminated.", "5 -   Process is terminated.", "05. Process is terminated", G::OwnText},
      {6, 6, "6 -   Some CEs are shorted together", "6 -   Some CEs are shorted together", "06. Some CEs are shorted together",
       G::OwnText},
      {7, 7, "7 -   Too many bad blocks.", "7 -   Too many bad blocks.", "07. Too many bad blocks", G::OwnText},
      {8, 8, "8 -   Disk capacity is mismatched with the setting of \"Boundary Check\".",
       "8 -   Disk capacity is mismatched with the setting of \"Boundary Check\".", "08. Disk capacity is mismatched",
       G::OwnText},
      {9, 9, "9 -   CIS block is not found.", "9 -   CIS block is not found.", "09. CIS block is not found", G::OwnText},
      {10, 10, "10 - Wrong USB IDs (VID ,PID).", "10 - Wrong USB IDs (VID ,PID).", "10. Wrong USB IDs (VID,PID)", G::OwnText},
      {11, 11, "11 - Wrong vendor name.", "11 - Wrong vendor name.", "11. Wrong vendor name", G::OwnText},
      {12, 12, "12 - Wrong product name.", "12 - Wrong product name.", "12. Wrong product name", G::OwnText},
      {13, 13, "13 - Disk capacity is not clipped successfully.", "13 - Disk capacity is not clipped successfully.",
       "13. Disk capacity is not clipped successfully", G::OwnText},
      {14, 14, "14 - Wrong FAT", "14 - Wrong FAT", "14. Wrong FAT", G::OwnText},
      {15, 15, "15 - Suspend Current test is failed.", "15 - Suspend Current test is failed.",
       "15. Suspend Current test is failed", G::OwnText},
      {16, 16, "16 - ASIC test error 1", "16 - ASIC test error 1", "16. ASIC test error 1", G::OwnText},
      {17, 17, "17 - ASIC test error 2", "17 - ASIC test error 2", "17. ASIC test error 2", G::OwnText},
      {18, 18, "18 - ASIC version is not same as the definition file(INI).",
       "18 - ASIC version is not same as the definition file(INI).", "18. ASIC version is not correct", G::OwnText},
      {19, 19, "19 - DOS Format Error", "19 - DOS Format Error", "19. DOS Format Error", G::OwnText},
      {20, 20, "20 - The device capacity mismatch setting", "20 -\tThe device capacity mismatch setting",
       "20. The device capacity mismatch setting", G::OwnText},
      {21, 21, "21 - Device capacity not adequate to CLIP", "21 -\tDevice capacity not adequate to CLIP",
       "21. Device capacity not adequate to CLIP", G::OwnText},
      {22, 22, "22 - The CLIP value is over range", "22 -\tThe CLIP value is over range", "22. The CLIP value is over range",
       G::OwnText},
      {23, 23, "23 - Disk not been recognized", "23 -\tDisk not been recognized", "23. Disk not been recognized", G::OwnText},
      {24, 24, "24 - Disk connect at the speed of USB 1.1", "24 -\tDisk connect at the speed of USB 1.1",
       "24. Disk connect at the speed of USB 1.1", G::OwnText},
      {25, 25, "25 - Preformat Error (Boot,Info,Relink block write Error)",
       "25 -\tPreformat Error (Boot,Info,Relink block write Error)", "25. Preformat Error", G::OwnText},
      {26, 28, "26-28: DOS Format Error", "28 -\tDOS format fail.", nullptr, G::DosFormat},
      {29, 29, nullptr, "29 -\tCOPY TEST fail.", nullptr, G::DosFormat},
      {30, 41, nullptr, nullptr, nullptr, G::DosFormat},
      {60, 60, "60 - ISP code install failed.", "60 -          ISP code install fail.", nullptr, G::IspInstall},
      {61, 61, nullptr, "61 -          MP ISP code install fail.", nullptr, G::IspInstall},
      {70, 70, nullptr, "70 -\tDowngrade Defect Table not found.", nullptr, G::Unknown},
      {80, 80, "80 - Device does not answer (removed or hung).", "80 -\tDevice does not answer (removed or hung).",
       nullptr, G::Unknown},
      {81, 81, "81 - Flash read error.", "81 -\tFlash read error.", nullptr, G::Unknown},
      {100, 114, nullptr, nullptr, nullptr, G::Unknown},
      {255, 255, "255-This controller is not supported", "255 -\tThis controller is not supported", nullptr,
       G::ChipNotSupported},
  };
  return table;
}

// Scans from the top with both ends inclusive: 27 finds the 26-28 row, 50 finds nothing. The
// parameter is an int, so negative numbers and numbers above 255 simply miss. The pointer leads
// into the static table and is not the caller's to free.
const ResultCodeInfo* FindResultCode(int code) {
  for (const auto& row : ResultCodeTable()) {
    if (code >= row.first && code <= row.last) return &row;
  }
  return nullptr;
}

SummaryGroup ResultCodeSummaryGroup(int code) {
  const ResultCodeInfo* row = FindResultCode(code);
  // A code without a row gets the same group as rows marked Unknown, such as 70 or 80, so the
  // group alone does not tell whether a row exists.
  return row ? row->group : SummaryGroup::Unknown;
}

std::string ResultCodeSummaryText(int code) {
  const ResultCodeInfo* row = FindResultCode(code);
  // Covers both a code without a row and a row without a summary text, such as 60.
  if (!row || !row->summaryText) return {};
  std::string text = row->summaryText;
  // Returns before the padding, so this code gets its tabs and no blanks.
  if (code == rc::kOperatingCurrent) return text + "\t\t\t\t\t";
  constexpr size_t kSummaryWidth = 47;
  // The size test also guards the unsigned subtraction, which would wrap to a huge count for a
  // longer text. "00. O.K (No Error)" has 18 characters and gets 29 blanks; a text of 47 or more
  // would stay as it is.
  if (text.size() < kSummaryWidth) text.append(kSummaryWidth - text.size(), ' ');
  return text;
}

// Positions equal codes only up to 25. Rows without a compact text are skipped, so item 26 is the
// 26-28 row and item 27 is code 60; don't use a list position as a code.
std::vector<std::string> CompactWindowTexts() {
  std::vector<std::string> items;
  for (const auto& row : ResultCodeTable()) {
    if (row.compactText) items.emplace_back(row.compactText);
  }
  return items;
}

// Has more items than the compact list, so the same position can mean another code: item 27 is
// code 29 here, and code 60 is item 28.
std::vector<std::string> AutomationWindowTexts() {
  std::vector<std::string> items;
  for (const auto& row : ResultCodeTable()) {
    if (row.automationText) items.emplace_back(row.automationText);
  }
  return items;
}

}  // namespace zql::settings
