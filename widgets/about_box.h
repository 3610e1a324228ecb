// The about box of the Qt programs: the program icon, two lines of text (the tool's name and
// its version, as each program words them) and "OK".
#pragma once
#include <QDialog>
#include <QString>

namespace zql::widgets {

struct AboutText {
  QString caption;
  QString nameLine;
  QString versionLine;
};

class AboutBox : public QDialog {
 public:
  // Object names: "dialog100", "icon", "nameLine", "versionLine", and "id1" for OK.
  AboutBox(const AboutText& text, QWidget* parent = nullptr);
};

void ShowAboutBox(const AboutText& text, QWidget* parent);

}  // namespace zql::widgets
