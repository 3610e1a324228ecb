// The about box of the system menu: the program icon, the tool's name and version, "OK".
#pragma once
#include <QDialog>

namespace zql::mptool {

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

// The main window's system-menu entries 16-31.
void ShowAboutDialog(QWidget* parent);

}  // namespace zql::mptool
