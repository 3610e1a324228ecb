// The setting-record chooser (template 151), shown at start-up in Setting_Mode 1 and 2: it lists
// the "*.ZQL" records of the program folder (a record whose check byte fails is shown with its
// file name and the failure, and cannot be chosen) and writes the chosen one as the active
// setting file "VKUSBMP.INI".
//
// Start-up: `auto choice = RunZqlSelectDialog(nullptr, start);` - nullopt (closed without OK) ends
// the program; otherwise choice->settingFile is the file to load and PN and Note are shown by the
// main window. The main window deletes the active setting file when it closes.
#pragma once
#include <QDialog>
#include <memory>
#include <optional>
#include <vector>

#include "mptool/setting_record.h"
#include "mptool/models/selection_start.h"

class QCheckBox;
class QLabel;
class QTableWidget;

namespace zql::mptool {

namespace zql_select_ids {
inline constexpr int kDialog = 151;
inline constexpr int kPathLabel = 1147;
inline constexpr int kList = 1149;
inline constexpr int kGrid = 1153;
}  // namespace zql_select_ids

inline constexpr const char* kZqlSelectTitle = "Teverin, USB Mass Production SETTING selection";

class ZqlSelectDialog : public QDialog {
 public:
  // `messages` replaces the message boxes (tests); nullptr for the Qt ones.
  ZqlSelectDialog(const SelectionStart& start, QWidget* parent = nullptr, SelectionMessages* messages = nullptr);
  ~ZqlSelectDialog() override;

  const std::vector<RecordRow>& Rows() const { return rows_; }
  // After OK.
  const std::optional<SettingChoice>& Choice() const { return choice_; }

  // OK (the button or Enter): the dialog stays open when the choice cannot be taken.
  void accept() override;

 private:
  void Fill();

  SelectionStart start_;
  SelectionContext context_;
  RecordKey key_;
  std::unique_ptr<SelectionMessages> ownMessages_;
  SelectionMessages* messages_;
  QTableWidget* list_;
  QCheckBox* grid_;
  QLabel* path_;
  std::vector<RecordRow> rows_;
  std::optional<SettingChoice> choice_;
};

std::optional<SettingChoice> RunZqlSelectDialog(QWidget* parent, const SelectionStart& start);

}  // namespace zql::mptool
