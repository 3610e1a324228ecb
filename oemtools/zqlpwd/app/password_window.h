// The password utility's windows: the hidden frame that owns the tray icon and binds the frame's
// logic to device events and the single instance, and the password dialog (dialog 130), whose
// controls carry their ids as object names ("id1000").
#pragma once
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "oemtools/zqlpwd/app/tray.h"
#include "oemtools/zqlpwd/password_dialog_model.h"
#include "oemtools/zqlpwd/password_frame.h"
#include "platform/device_events.h"
#include "platform/power_events.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zql::zqlpwd {

// Shows a box captioned `caption` over `parent`; for a question, true for OK.
using BoxFunction =
    std::function<bool(QWidget* parent, const QString& caption, const std::string& text, BoxIcon icon, bool question)>;
// Message boxes with OK, or OK and Cancel.
bool ShowBox(QWidget* parent, const QString& caption, const std::string& text, BoxIcon icon, bool question);

class PasswordDialog : public QDialog, public DialogPort {
 public:
  PasswordDialog(PasswordFrame& frame, bool changeMode, BoxFunction boxes, QWidget* parent = nullptr);
  ~PasswordDialog() override;

  QWidget* ControlById(int id) const;
  // Button 1005, as if clicked.
  void ApplyClicked();
  // The controls for the disk's state and the change box.
  void Refresh();
  void ShowAbout();

  void Show(const std::string& text, BoxIcon icon) override;
  bool AskOkCancel(const std::string& text, BoxIcon icon) override;
  void ClearPasswordEdits() override;
  void ClearNewEdits() override;
  void FocusControl(int id) override;
  void Close() override;

 private:
  void UpdateApplyText();

  PasswordFrame& frame_;
  BoxFunction boxes_;
  bool changeMode_;
  QComboBox* device_ = nullptr;
  QGroupBox* status_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* newPassword_ = nullptr;
  QLineEdit* confirm_ = nullptr;
  QLineEdit* hint_ = nullptr;
  QCheckBox* change_ = nullptr;
  QPushButton* apply_ = nullptr;
  QLabel* logo_ = nullptr;
  // The application's focus signal outlives this part of the dialog while its widgets are torn down.
  QMetaObject::Connection focusWatch_;
};

// The working instance's hidden frame.
class PasswordFrameWindow : public QWidget, public FramePort {
 public:
  PasswordFrameWindow(const Texts& texts, Environment env, TrayPort& tray, BoxFunction boxes = ShowBox);
  ~PasswordFrameWindow() override;

  // OnCreate: false when the program is to end.
  bool Start();
  PasswordFrame& Frame() { return frame_; }
  PasswordDialog* Dialog() const { return dialog_; }
  // Device events arrive on any thread; they are handled on the window's.
  void PostDeviceEvent(const platform::DeviceEvent& event);
  void PostPowerEvent(PowerEvent event);
  // Called once the dialog has opened (tests, the unattended picture).
  std::function<void(PasswordDialog&)> onDialogOpened;

  void Show(const std::string& text, BoxIcon icon) override;
  bool AskOkCancel(const std::string& text, BoxIcon icon) override;
  void AddTrayIcon(const std::string& tip) override;
  void RemoveTrayIcon() override;
  void OpenDialog(bool changeMode) override;
  void CloseDialog() override;
  bool DialogOpen() const override;
  void DialogToFront() override;
  void ApplyDialog() override;
  void FrameToFront() override;

 private:
  const Texts& texts_;
  TrayPort& tray_;
  BoxFunction boxes_;
  PasswordFrame frame_;
  QPointer<PasswordDialog> dialog_;
  platform::ListenerId listener_ = 0;
  uint64_t powerListener_ = 0;
};

}  // namespace zql::zqlpwd
