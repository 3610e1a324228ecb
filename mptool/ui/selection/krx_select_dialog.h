// The packed-setting chooser (template 152), shown at start-up in Setting_Mode 5: it lists the
// "*.KRX" files of the program folder that unpack cleanly (and, with the database check on, are
// registered in the configuration file) and unpacks the chosen one as the active setting file
// "VKUSBMP.INI". In supervisor mode (after the supervisor password) it shows every setting
// column and offers packing an INI file, unpacking a KRX file and refreshing the list.
//
// Start-up: `auto choice = RunKrxSelectDialog(nullptr, start);` - nullopt ends the program;
// otherwise choice->settingFile is the active setting file and choice->packedFile the pack
// whose [KRX Database] entry receives the run counters. Start-up then sets UseSensorKit to 2.
#pragma once
#include <QDialog>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "mptool/packed_setting.h"
#include "mptool/models/selection_start.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace zql::mptool {

namespace krx_select_ids {
inline constexpr int kDialog = 152;
inline constexpr int kPathLabel = 1147;
inline constexpr int kList = 1149;
inline constexpr int kGrid = 1153;
inline constexpr int kSupervisor = 1132;
inline constexpr int kIniToKrx = 1133;
inline constexpr int kKrxToIni = 1134;
inline constexpr int kRefresh = 1135;
inline constexpr int kCount = 1157;
}  // namespace krx_select_ids

// The file dialogs of the supervisor's conversions; the Qt ones unless replaced (tests).
struct FileQuestion {
  std::string title;
  std::string filter;       // "USB Setting(*.INI)|*.INI|All files(*.*)|*.*"
  std::string defaultName;  // "CFG1.INI"
  bool save = false;
};
using FileChooser = std::function<std::optional<std::filesystem::path>(const FileQuestion&)>;

class KrxSelectDialog : public QDialog {
 public:
  KrxSelectDialog(const SelectionStart& start, QWidget* parent = nullptr, SelectionMessages* messages = nullptr,
                  FileChooser chooseFile = nullptr);
  ~KrxSelectDialog() override;

  const KrxSelection& Selection() const { return *selection_; }
  const std::optional<SettingChoice>& Choice() const { return choice_; }

  void accept() override;
  // The buttons.
  void ToggleSupervisorMode();
  void IniToKrx();
  void KrxToIni();
  void Refresh();

 private:
  void ShowRows();
  void ShowMode();

  SelectionContext context_;
  std::filesystem::path configFile_;
  PackageKeys keys_;
  std::unique_ptr<KrxSelection> selection_;
  std::unique_ptr<SelectionMessages> ownMessages_;
  SelectionMessages* messages_;
  FileChooser chooseFile_;
  QTableWidget* list_;
  QLabel* count_;
  QCheckBox* grid_;
  QPushButton* supervisor_;
  QPushButton* iniToKrx_;
  QPushButton* krxToIni_;
  QPushButton* refresh_;
  std::optional<SettingChoice> choice_;
};

std::optional<SettingChoice> RunKrxSelectDialog(QWidget* parent, const SelectionStart& start);

}  // namespace zql::mptool
