// The Configuration Setting dialog (template 137), opened by the main window's Setting button.
// It shows the main values of the loaded setting; every field is locked until the supervisor
// password is given (at once when none is set), and the password can then be changed. OK
// stores the fields in the setting values for the following runs (Cancel keeps them, except
// that Set Boundary stores the boundaries at once).
//
// Main window: `if (RunConfigDialog(this, EditSettings(), formatOptions, configFile)) { write
// [OPERATOR] "T1/T2 Function" = "1" and set the title }`, where formatOptions is a copy of the
// process-wide format options that the caller stores back after OK.
#pragma once
#include <QDialog>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "mptool/config_dialog_model.h"

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace zql::mptool {

class ConfigDialog : public QDialog {
 public:
  // `prompts` replaces the message boxes and password dialogs (tests); nullptr for the Qt ones.
  ConfigDialog(settings::MpSettings& mp, settings::PreFormatOptions& formatOptions, const std::filesystem::path& configFile,
               QWidget* parent = nullptr, ConfigDialogPrompts* prompts = nullptr,
               std::optional<SupervisorKeys> keys = std::nullopt);
  ~ConfigDialog() override;

  const ConfigDialogModel& Model() const { return *model_; }

  // OK: stays open (after the message) while a field is refused.
  void accept() override;
  // The buttons.
  void CheckPassword();
  void ChangePassword();
  void GetBoundary();
  void SetBoundary();

 private:
  QLineEdit* AddEdit(int id, int maxLength);
  void ReadControls();
  void ShowModel();

  settings::MpSettings& mp_;
  settings::PreFormatOptions& formatOptions_;
  std::unique_ptr<ConfigDialogModel> model_;
  std::unique_ptr<ConfigDialogPrompts> ownPrompts_;
  ConfigDialogPrompts* prompts_;
  std::map<int, QWidget*> controls_;
  QLineEdit* vid_;
  QLineEdit* pid_;
  QLineEdit* vendor_;
  QLineEdit* product_;
  QLineEdit* size_;
  QLineEdit* high_;
  QLineEdit* low_;
  QCheckBox* scanTest_;
  QCheckBox* everyBlock_;
};

// True after OK.
bool RunConfigDialog(QWidget* parent, settings::MpSettings& mp, settings::PreFormatOptions& formatOptions,
                     const std::filesystem::path& configFile);

}  // namespace zql::mptool
