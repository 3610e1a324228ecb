// The about box of the system menu: the program icon, the tool's name and version, "OK".
#pragma once
#include <QDialog>

#include "widgets/about_box.h"

namespace zql::mptool {

class AboutDialog : public widgets::AboutBox {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

// The main window's system-menu entries 16-31.
void ShowAboutDialog(QWidget* parent);

}  // namespace zql::mptool
