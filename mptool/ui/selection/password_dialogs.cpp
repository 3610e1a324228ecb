/*
 * Builds the two password dialogs and the functions that run them modally. OK, Cancel, Esc and the
 * close box all end in done(), which empties the edits and keeps the text in typed_ only when the
 * result is Accepted. The Ask functions then take the text out of the dialog after exec(). Nothing
 * here compares or checks what was typed.
 */
#include "mptool/ui/selection/password_dialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "mptool/supervisor_password.h"
#include "mptool/ui/selection/control_ids.h"

namespace zql::mptool {

namespace {

QLineEdit* PasswordEdit(QWidget* parent, int id) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(ControlName(id));
  edit->setEchoMode(QLineEdit::Password);
  edit->setMaxLength(static_cast<int>(kSupervisorPasswordMax));
  return edit;
}

// QDialog's accept() and reject() both call the virtual done(), so wiring the buttons to them is
// enough to reach the overrides below.
QDialogButtonBox* OkCancel(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  buttons->button(QDialogButtonBox::Ok)->setObjectName(ControlName(kIdOk));
  buttons->button(QDialogButtonBox::Cancel)->setObjectName(ControlName(kIdCancel));
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

// Moves the text out of the edit, leaving neither in the widget.
std::string TakeEdit(QLineEdit* edit) {
  std::string text = edit->text().toStdString();
  edit->clear();
  return text;
}

}  // namespace

PasswordDialog::PasswordDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(ControlName(config_ids::kPasswordDialog));
  setWindowTitle(QString::fromLatin1(kPasswordDialogText));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromLatin1(kPasswordDialogText), this));
  password_ = PasswordEdit(this, config_ids::kPasswordEdit);
  layout->addWidget(password_);
  layout->addWidget(OkCancel(this));
}

// With "abc" typed, OK leaves the edit empty and typed_ at "abc"; Cancel leaves both empty. The
// base call comes last because it emits the finished and accepted signals, and typed_ must be set
// by then.
void PasswordDialog::done(int result) {
  // Whatever the end, the text leaves the widget; only OK hands it on.
  std::string text = TakeEdit(password_);
  if (result == QDialog::Accepted) typed_ = std::move(text);
  QDialog::done(result);
}

// The exchange leaves typed_ empty, so a second call returns an empty string.
std::string PasswordDialog::TakeText() { return std::exchange(typed_, std::string()); }

ChangePasswordDialog::ChangePasswordDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(ControlName(config_ids::kChangePasswordDialog));
  setWindowTitle(QString::fromLatin1(kChangePasswordDialogText));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromLatin1(kChangePasswordDialogText), this));
  auto* form = new QFormLayout;
  // The old password is as secret as the new one: all three are in password mode.
  old_ = PasswordEdit(this, config_ids::kOldPasswordEdit);
  new_ = PasswordEdit(this, config_ids::kPasswordEdit);
  confirmed_ = PasswordEdit(this, config_ids::kConfirmedPasswordEdit);
  form->addRow(QStringLiteral("Old Password"), old_);
  form->addRow(QStringLiteral("New Password"), new_);
  form->addRow(QStringLiteral("Confirmed"), confirmed_);
  layout->addLayout(form);
  layout->addWidget(OkCancel(this));
}

void ChangePasswordDialog::done(int result) {
  // Braced initialisers run from left to right, so the order here must match the fields of
  // PasswordChange: old, new, confirmed. The three edits are emptied before the result is looked
  // at, hence on Cancel too.
  PasswordChange texts{TakeEdit(old_), TakeEdit(new_), TakeEdit(confirmed_)};
  if (result == QDialog::Accepted) typed_ = std::move(texts);
  QDialog::done(result);
}

PasswordChange ChangePasswordDialog::TakeTexts() { return std::exchange(typed_, PasswordChange()); }

// OK on an empty edit returns an empty string, which is an answer and differs from the nullopt of
// a cancelled dialog.
std::optional<std::string> AskSupervisorPassword(QWidget* parent) {
  PasswordDialog dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.TakeText();
}

// The new text and its confirmation are returned as typed, so they may differ; comparing them is
// left to the caller.
std::optional<PasswordChange> AskPasswordChange(QWidget* parent) {
  ChangePasswordDialog dialog(parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.TakeTexts();
}

}  // namespace zql::mptool
