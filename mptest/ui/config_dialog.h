// The Configuration Setting dialog (137), opened by the main window's Setting button: it binds
// TestConfigDialogModel. Every control carries its id as its object name ("id1085"). OK stays
// open, with a message, while a field is refused; Cancel leaves the record as it was.
#pragma once
#include <QDialog>
#include <functional>
#include <map>

#include "mptest/config_dialog_model.h"

class QCheckBox;
class QLineEdit;
class QString;

namespace zql::mptest {

class TestConfigDialog : public QDialog {
 public:
  // `refusalBox` shows why OK was refused (tests); empty for a Qt message box.
  TestConfigDialog(TestSettings& settings, QWidget* parent = nullptr,
                   std::function<void(const QString&)> refusalBox = {});

  void accept() override;
  QWidget* Control(int id) const;

 private:
  QLineEdit* AddEdit(int id, const std::string& text, int maxLength, bool visible = true);
  QCheckBox* AddCheck(int id, const QString& label, bool checked, bool visible = true);
  // Test clicked: the controls read again and On Every Block opened or closed with it.
  void OnTestClicked();
  void ReadControls();

  TestSettings& settings_;
  TestConfigDialogModel model_;
  std::function<void(const QString&)> refusalBox_;
  std::map<int, QWidget*> controls_;
};

}  // namespace zql::mptest
