// The editor's three windows over the widget-free forms. Each control carries its form's control
// name as its object name ("Check_SN", "Text7"), so that tests and scripts find it. The dialogs,
// the message box and the web address go through EditorHooks, which tests replace.
#pragma once
#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>

#include "cardcfg/forms.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace zql::cardcfg {

struct EditorHooks {
  // A file name to save to, or empty when the operator cancelled.
  std::function<QString(QWidget* parent, const QString& filter, const QString& proposed)> saveName;
  // A file to open, or empty.
  std::function<QString(QWidget* parent, const QString& filter)> openName;
  // A folder, or empty.
  std::function<QString(QWidget* parent)> folder;
  std::function<void(QWidget* parent, const QString& text)> message;
  std::function<void(const QString& address)> openWeb;
};
// The file dialogs (titled "另存为", starting in the home folder), a warning box and the desktop's
// web browser, opened without any shell.
EditorHooks DesktopHooks();

// The save dialogs' filters and the open dialog's.
inline constexpr const char* kMainConfigFilter = "Cfg1.ini (Cfg1.ini)";
inline constexpr const char* kSettingFilter = "ini文件(*.ini)";
inline constexpr const char* kIsoFilter = "ISO镜像文件 (*.iso);;所有文件 (*)";

// A label that runs `onClick` when clicked: the logo and the contact line.
class ClickLabel : public QLabel {
 public:
  using QLabel::QLabel;
  std::function<void()> onClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// Form1: the launcher.
class LauncherWindow : public QWidget {
 public:
  explicit LauncherWindow(EditorHooks hooks, QWidget* parent = nullptr);
  // The forms it opened (modeless), for tests; null before.
  QWidget* MainConfigWindowShown() const { return mainConfig_; }
  QWidget* SettingWindowShown() const { return setting_; }

 private:
  EditorHooks hooks_;
  QWidget* mainConfig_ = nullptr;
  QWidget* setting_ = nullptr;
};

// Form3: the station's configuration file.
class MainConfigWindow : public QWidget {
 public:
  explicit MainConfigWindow(EditorHooks hooks, QWidget* parent = nullptr);
  const MainConfigForm& Form() const { return form_; }
  // Command1: asks for the file, writes it and closes; a cancel, a refused value or a failed
  // write keeps the window open (the last two with a message).
  void Save();

 private:
  void Pull();
  void Push();

  EditorHooks hooks_;
  MainConfigForm form_;
  QCheckBox* checkSn_;
  QRadioButton* serial_[3];
  QLineEdit* text7_;
  QLineEdit* text8_;
  QLineEdit* text9_;
  QRadioButton* physical_;
  QRadioButton* logical_;
  QCheckBox* sound_;
  QCheckBox* mouse_;
  QRadioButton* english_;
  QRadioButton* chinese_;
};

// Form2: a production setting file.
class SettingWindow : public QWidget {
 public:
  explicit SettingWindow(EditorHooks hooks, QWidget* parent = nullptr);
  const SettingForm& Form() const { return form_; }
  void Save();

 private:
  void Pull();
  void Push();

  EditorHooks hooks_;
  SettingForm form_;
  QLineEdit* texts_[7] = {};  // Text1 .. Text6 by number; [0] unused
  QRadioButton* capMax_;
  QRadioButton* capFixed_;
  QRadioButton* capAuto_;
  QLineEdit* caps_[kCapacityTexts];
  QLabel* capLabels_[kCapacityTexts];
  QLabel* mbLabels_[kCapacityTexts];
  QLineEdit* text20_;
  QWidget* dir1_;
  QLineEdit* dirText_;
  QComboBox* combo1_;
  QPushButton* command2_;
  QLineEdit* text22_;
  QComboBox* combo2_;
  QComboBox* combo5_;
  QLabel* testLabel_;
  QLabel* percentLabel_;
  QComboBox* combo6_;
  QLineEdit* text21_;
  QCheckBox* checks_[12] = {};  // Check1 .. Check11 by number; [0] unused
  QRadioButton* speed_;
  QRadioButton* capacity_;
  QComboBox* combo3_;
};

}  // namespace zql::cardcfg
