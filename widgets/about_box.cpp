/*
 * Builds a fixed-size dialog whose labels, button and layouts belong to it through Qt's parent
 * ownership, and runs it modally until the user closes it.
 */
#include "widgets/about_box.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace zql::widgets {

namespace {
constexpr int kIconSize = 32;
constexpr int kIdOk = 1;
}  // namespace

AboutBox::AboutBox(const AboutText& text, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog100"));
  setWindowTitle(text.caption);

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("icon"));
  QIcon programIcon = QApplication::windowIcon();
  // A program that set no window icon shows the style's hard-drive icon instead of an empty label.
  if (programIcon.isNull()) programIcon = style()->standardIcon(QStyle::SP_DriveHDIcon);
  icon->setPixmap(programIcon.pixmap(kIconSize, kIconSize));

  auto* name = new QLabel(text.nameLine, this);
  name->setObjectName(QStringLiteral("nameLine"));
  auto* version = new QLabel(text.versionLine, this);
  version->setObjectName(QStringLiteral("versionLine"));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("id%1").arg(kIdOk));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* lines = new QVBoxLayout;
  lines->addWidget(name);
  lines->addWidget(version);
  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(lines);
  top->addWidget(ok, 0, Qt::AlignTop);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  // The dialog follows its layout's size hint and cannot be resized by hand, so longer text lines
  // widen it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void ShowAboutBox(const AboutText& text, QWidget* parent) {
  // exec() returns only once the box is closed, so a stack object lives long enough.
  AboutBox box(text, parent);
  box.exec();
}

}  // namespace zql::widgets
