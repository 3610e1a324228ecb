// The supervisor password dialogs: the password dialog (template 147) asks for the password, the
// change-password dialog (template 148) for the old one and the new one twice. Every edit is in
// password mode, and the typed texts are handed to the caller only (never logged or kept: the
// edits are cleared when the dialog ends).
//
// The configuration dialog and the supervisor modes of the setting choosers open them through
// AskSupervisorPassword and AskPasswordChange; every check of what was typed goes through
// SupervisorPassword.
#pragma once
#include <QDialog>
#include <optional>
#include <string>

#include "mptool/config_dialog_model.h"

class QLineEdit;

namespace zql::mptool {

class PasswordDialog : public QDialog {
 public:
  explicit PasswordDialog(QWidget* parent = nullptr);
  // The typed text after OK; call once.
  std::string TakeText();

 protected:
  void done(int result) override;

 private:
  QLineEdit* password_;
  std::string typed_;
};

class ChangePasswordDialog : public QDialog {
 public:
  explicit ChangePasswordDialog(QWidget* parent = nullptr);
  PasswordChange TakeTexts();

 protected:
  void done(int result) override;

 private:
  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* confirmed_;
  PasswordChange typed_;
};

// nullopt when cancelled.
std::optional<std::string> AskSupervisorPassword(QWidget* parent);
std::optional<PasswordChange> AskPasswordChange(QWidget* parent);

}  // namespace zql::mptool
