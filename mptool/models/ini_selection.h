// The setting-file list without its widgets: every setting INI file of the setting folder
// (configuration [INI] Path) with its main keys, sorted by PN. It is built for a barcode scanner:
// a PN typed or scanned into the PN box selects the row with exactly that PN, and a selection
// that stays unchanged for one timer tick is taken without pressing Enter. The chosen file is
// the setting file the loader reads; PN and Note go back to the start-up.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mptool/packed_setting.h"
#include "mptool/setting_record.h"
#include "mptool/supervisor_password.h"

namespace zql::mptool {

inline constexpr size_t kIniColumns = 62;
inline constexpr size_t kIniPnColumn = 1;
inline constexpr size_t kIniNoteColumn = 2;
inline constexpr size_t kIniFileNameColumn = 60;
inline constexpr size_t kIniFileDateColumn = 61;
// Outside supervisor mode these columns are hidden (shown: number, PN, Note, VID, PID and the file).
inline constexpr size_t kIniFirstSupervisorColumn = 5;
inline constexpr size_t kIniLastSupervisorColumn = 59;
// PNs are compared over at most this many characters.
inline constexpr size_t kPnCompareMax = 80;
inline constexpr int kIniAcceptTickMs = 500;
// The configuration file of the setting folder is no setting file.
inline constexpr const char* kIniListExcluded = "CFG1.INI";

// Row backgrounds by row number modulo 6, and the selected row (as 0x00BBGGRR).
inline constexpr std::array<uint32_t, 6> kIniRowBackgrounds = {0xFFF0F0, 0xF0FFF0, 0xF0F0FF,
                                                               0xFFFFF5, 0xF0F0F0, 0xF0FFFF};
inline constexpr uint32_t kIniSelectedBackground = 0x640000;
inline constexpr uint32_t kIniSelectedText = 0xFFFFFF;

// Entries in the form of the packed-setting chooser's table (see ParseColumnEntry).
extern const std::array<const char*, kIniColumns> kIniColumnEntries;

// Byte by byte as unsigned values over at most kPnCompareMax characters: <0, 0 or >0.
int ComparePn(std::string_view a, std::string_view b);

struct IniRow {
  std::array<std::string, kIniColumns> cells;
  std::filesystem::path file;
};

class IniSelection {
 public:
  // `folder` is the setting folder (nullopt: none, the list stays empty) and `folderText` the
  // configuration's text of it, as the labels and the log show it.
  IniSelection(std::optional<std::filesystem::path> folder, std::string folderText,
               std::optional<std::filesystem::path> logFolder, SupervisorPassword supervisorPassword,
               bool mouseSelect);

  // Lists the folder's INI files (the configuration file left out), sorted by PN.
  void Fill();
  const std::vector<IniRow>& Rows() const { return rows_; }
  std::string PathLabel() const;  // "<folder>\*.INI"
  std::string CountText() const;  // "Total %d items"
  const std::vector<ColumnEntry>& Columns() const { return columns_; }
  // The width a column is shown at: its longest text, 0 for a hidden column.
  int ColumnWidth(size_t column) const;
  static uint32_t RowBackground(size_t row);

  bool SupervisorMode() const { return supervisor_; }
  // Leaves supervisor mode, or enters it after the password (at once when there is none).
  void ToggleSupervisorMode(SelectionMessages& messages);

  // The PN box changed: the row whose PN is exactly `text` becomes the selected one (none
  // otherwise). Gives the row to scroll into view: that one, else the last whose PN begins with
  // `text` (nullopt when none does or the text is empty).
  std::optional<size_t> PnTyped(std::string_view text);
  // The list's current row changed: taken as the selection only when mouse selection is allowed
  // or the Shift key is held.
  void ListRowChanged(std::optional<size_t> row, bool shiftDown);
  std::optional<size_t> Selected() const { return selected_; }
  bool MouseSelect() const { return mouseSelect_; }

  // One tick of the acceptance timer: true when the selection has stayed the same since the
  // previous tick (the dialog then stops the timer and runs OK).
  bool Tick();

  // OK: the selected row, else `listRow` (the list's own selected or focused row). A message and
  // nullopt when there is none; otherwise logs the choice to "Select_INI.log".
  std::optional<SettingChoice> Accept(std::optional<size_t> listRow, SelectionMessages& messages);

 private:
  std::optional<std::filesystem::path> folder_;
  std::string folderText_;
  std::optional<std::filesystem::path> logFolder_;
  SupervisorPassword password_;
  bool mouseSelect_ = false;
  bool supervisor_ = false;
  std::vector<ColumnEntry> columns_;
  std::vector<IniRow> rows_;
  std::array<int, kIniColumns> widest_{};
  std::array<bool, kIniColumns> filled_{};
  std::optional<size_t> selected_;
  std::optional<size_t> previous_;
};

}  // namespace zql::mptool
