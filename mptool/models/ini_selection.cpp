/*
 * Builds the rows of the setting-file list from a folder and turns a typed, scanned or clicked row
 * into the file that start-up goes on with. Fill must run first: it reads and sorts the rows, and
 * every selection is an index into that order. PnTyped and ListRowChanged set the shared
 * selection, Tick compares it with its value at the previous tick, and Accept checks the chosen
 * file, logs the outcome and hands back the choice. Supervisor mode changes column widths only,
 * not the rows or the selection.
 */
#include "mptool/models/ini_selection.h"

#include <algorithm>

#include "mptool/handler_link.h"
#include "settings/setting_file.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

bool IsSupervisorColumn(size_t column) {
  return column >= kIniFirstSupervisorColumn && column <= kIniLastSupervisorColumn;
}

}  // namespace

// The order here fixes the column numbers, so the PN, Note, file and supervisor column constants
// must move with it. Column 0 and the last two are not read from the INI file; Fill writes them
// itself.
const std::array<const char*, kIniColumns> kIniColumnEntries =
    JoinColumnEntries(std::array{"R.No."}, kProductKeyColumnEntries,
                      std::array{"L.OEM$DOS_Volume$S", "C.FEATURE_SETTING$FEATURE$W",
                                 "L.FEATURE_SETTING$FLASH_OP$S", "L.FEATURE_SETTING$FLASH$S"},
                      kFlashAndStationKeyColumnEntries, std::array{"L.INI FileName", "C.INI FileDate"});

// When one PN is the beginning of the other, the shorter sorts first: "AB" against "ABC" gives -1.
// The unsigned bytes put characters from 0x80 up after ASCII.
int ComparePn(std::string_view a, std::string_view b) {
  a = a.substr(0, std::min(a.size(), kPnCompareMax));
  b = b.substr(0, std::min(b.size(), kPnCompareMax));
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    auto ua = static_cast<unsigned char>(a[i]), ub = static_cast<unsigned char>(b[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

IniSelection::IniSelection(std::optional<fs::path> folder, std::string folderText, std::optional<fs::path> logFolder,
                           SupervisorPassword supervisorPassword, bool mouseSelect)
    : folder_(std::move(folder)),
      folderText_(std::move(folderText)),
      logFolder_(std::move(logFolder)),
      password_(std::move(supervisorPassword)),
      mouseSelect_(mouseSelect) {
  for (const char* entry : kIniColumnEntries) columns_.push_back(ParseColumnEntry(entry));
}

// Can be called again to reload; both selections are dropped because their indexes belong to the
// old rows.
void IniSelection::Fill() {
  rows_.clear();
  selected_.reset();
  previous_.reset();
  for (size_t c = 0; c < kIniColumns; ++c) {
    widest_[c] = ListHeaderWidth(columns_[c].header);
    filled_[c] = false;
  }
  if (folder_) {
    for (const fs::path& file : ListSettingFiles(*folder_, ".INI")) {
      if (platform::EqualsNoCase(file.filename().string(), kIniListExcluded)) continue;
      auto ini = platform::Profile::Open(file);
      // A file that cannot be opened gets no row, so CountText leaves it out too.
      if (!ini) continue;
      IniRow row;
      row.file = file;
      for (size_t c = 1; c < kIniColumns; ++c) row.cells[c] = ColumnCellText(*ini, columns_[c]);
      row.cells[kIniFileNameColumn] = file.filename().string();
      row.cells[kIniFileDateColumn] = FileTimeText(file).value_or("");
      rows_.push_back(std::move(row));
    }
  }
  // The smallest PN of the rest is swapped into each position from the top.
  for (size_t i = 0; i < rows_.size(); ++i) {
    // Equal PNs may change their order: B1, B2, A with equal PNs in the B rows becomes A, B2, B1.
    size_t smallest = i;
    for (size_t j = i + 1; j < rows_.size(); ++j) {
      if (ComparePn(rows_[j].cells[kIniPnColumn], rows_[smallest].cells[kIniPnColumn]) < 0) smallest = j;
    }
    if (smallest != i) std::swap(rows_[i], rows_[smallest]);
  }
  for (size_t r = 0; r < rows_.size(); ++r) {
    // Numbered only after sorting, so the numbers run from 1 down the list as shown.
    rows_[r].cells[0] = FormatText("%-3d", {r + 1});
    for (size_t c = 0; c < kIniColumns; ++c) {
      if (rows_[r].cells[c].empty()) continue;
      filled_[c] = true;
      widest_[c] = std::max(widest_[c], ListCellWidth(rows_[r].cells[c]));
    }
  }
}

std::string IniSelection::PathLabel() const { return FormatText("%s\\*.INI", {folderText_}); }

std::string IniSelection::CountText() const { return FormatText("Total %d items", {rows_.size()}); }

int IniSelection::ColumnWidth(size_t column) const {
  if (column >= kIniColumns) return 0;
  // Even in supervisor mode a column of this range stays hidden while no row has text in it.
  if (IsSupervisorColumn(column) && (!supervisor_ || !filled_[column])) return 0;
  return widest_[column];
}

uint32_t IniSelection::RowBackground(size_t row) { return kIniRowBackgrounds[row % kIniRowBackgrounds.size()]; }

void IniSelection::ToggleSupervisorMode(SelectionMessages& messages) {
  supervisor_ = ToggleSupervisor(supervisor_, password_, messages);
}

// The match is case-sensitive. With PNs "A1", "A10" and "A12", typing "A" selects nothing and
// shows "A12"; typing "A1" selects the first row and stops there. Among equal PNs the first is
// taken.
std::optional<size_t> IniSelection::PnTyped(std::string_view text) {
  selected_.reset();
  if (text.empty()) return std::nullopt;
  std::optional<size_t> shown;
  for (size_t r = 0; r < rows_.size(); ++r) {
    const std::string& pn = rows_[r].cells[kIniPnColumn];
    if (pn.compare(0, text.size(), text) != 0) continue;
    shown = r;
    if (pn.size() == text.size()) {
      selected_ = r;
      break;
    }
  }
  return shown;
}

// An ignored change leaves the earlier selection standing, while an accepted change to no row or
// to one past the end clears it.
void IniSelection::ListRowChanged(std::optional<size_t> row, bool shiftDown) {
  if (!mouseSelect_ && !shiftDown) return;
  selected_ = row && *row < rows_.size() ? row : std::nullopt;
}

// A new selection is only remembered at its first tick and taken at the second, so at 500 ms a
// tick it waits between one and two ticks. No selection never counts as accepted.
bool IniSelection::Tick() {
  if (selected_ != previous_) {
    previous_ = selected_;
    return false;
  }
  return selected_.has_value();
}

std::optional<SettingChoice> IniSelection::Accept(std::optional<size_t> listRow, SelectionMessages& messages) {
  if (rows_.empty()) {
    selected_.reset();
    messages.ShowMessage("No available KRX Setting file found\n\nPlease EXIT this tool and ask ENGINEER for the database",
                         "Error", MessageIcon::Error);
    return std::nullopt;
  }
  // A typed or clicked selection goes before the list's own row.
  std::optional<size_t> row = selected_ ? selected_ : listRow;
  if (!row || *row >= rows_.size()) {
    messages.ShowMessage("No SETTING selected, Please choice one", "ERROR", MessageIcon::Error);
    return std::nullopt;
  }
  const IniRow& chosen = rows_[*row];
  // Logged in the form the handler's named files are logged in: the configured folder text and
  // the name.
  std::string shown = FormatText("%s\\%s", {folderText_, chosen.cells[kIniFileNameColumn]});
  // Fill only needed the file to open, so whether it is usable is decided here, and a refusal is
  // logged as well as shown.
  if (settings::SettingFileVerdict verdict = settings::JudgeSettingFile(chosen.file); verdict != settings::SettingFileVerdict::Usable) {
    const std::string why = settings::SettingFileVerdictText(verdict, shown);
    AppendSelectionLog(logFolder_, kSelectIniLogName, FormatText("\n\n%s\n\t   %s", {SelectionTimeStamp(), why}));
    messages.ShowMessage(FormatText("%s\n\nPlease choice another one", {why}), "ERROR", MessageIcon::Error);
    // Kept, the selection would be taken again at the next tick, and the box with it.
    selected_.reset();
    previous_.reset();
    return std::nullopt;
  }
  SettingChoice choice;
  choice.PN = CutText(chosen.cells[kIniPnColumn], kChoiceTextMax);
  choice.Note = CutText(chosen.cells[kIniNoteColumn], kChoiceTextMax);
  choice.settingFile = chosen.file;
  AppendSelectionLog(logFolder_, kSelectIniLogName, ChoiceLogText(choice, "INI_File", shown));
  return choice;
}

}  // namespace zql::mptool
