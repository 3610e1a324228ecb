// The setting-file list (template 154), shown at start-up in Setting_Mode 6 and from the handler
// dialog's "Manual Select INI File": every setting INI file of the setting folder with its main
// keys, sorted by PN. Typing or scanning a PN into the "PN=" box selects the row with exactly
// that PN; a selection that stays the same for one tick of the 500 ms timer is taken without
// Enter. Mouse selection counts only when EnableMouseSelect allows it or while Shift is held.
//
// Start-up: `auto choice = RunIniSelectDialog(nullptr, start);` (start.enableMouseSelect from
// the configuration) - nullopt ends the program; otherwise choice->settingFile is the chosen INI
// file itself, which the loader reads.
#pragma once
#include <QDialog>
#include <functional>
#include <memory>
#include <optional>

#include "mptool/models/ini_selection.h"
#include "mptool/models/selection_start.h"

class QLabel;
class QLineEdit;
class QTableWidget;
class QTimer;

namespace zql::mptool {

namespace ini_select_ids {
inline constexpr int kDialog = 154;
inline constexpr int kPnEdit = 1120;
inline constexpr int kPathLabel = 1147;
inline constexpr int kList = 1149;
inline constexpr int kPicture = 1182;  // a click toggles supervisor mode
inline constexpr int kCount = 1157;
inline constexpr int kMouseEnable = 1183;
}  // namespace ini_select_ids

inline constexpr const char* kIniSelectTitle = "Teverin, USB Mass Production SETTING selection Tool";

class IniSelectDialog : public QDialog {
 public:
  // `shiftDown` tells whether Shift is held (the keyboard's state unless replaced, for tests).
  IniSelectDialog(const SelectionStart& start, QWidget* parent = nullptr, SelectionMessages* messages = nullptr,
                  std::function<bool()> shiftDown = nullptr);
  ~IniSelectDialog() override;

  const IniSelection& Selection() const { return *selection_; }
  const std::optional<SettingChoice>& Choice() const { return choice_; }
  bool TimerRunning() const;

  // One tick of the acceptance timer (the timer calls it every 500 ms).
  void Tick();
  // OK: Enter, or a selection that stayed for a tick.
  void accept() override;
  void ToggleSupervisorMode();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ShowRows();
  void ShowColumns();
  void ShowSelection();
  void PnChanged(const QString& text);

  std::unique_ptr<IniSelection> selection_;
  std::unique_ptr<SelectionMessages> ownMessages_;
  SelectionMessages* messages_;
  std::function<bool()> shiftDown_;
  QLineEdit* pn_;
  QTableWidget* list_;
  QLabel* count_;
  QLabel* mouseEnable_;
  QTimer* timer_;
  bool filling_ = false;
  std::optional<SettingChoice> choice_;
};

std::optional<SettingChoice> RunIniSelectDialog(QWidget* parent, const SelectionStart& start);

}  // namespace zql::mptool
