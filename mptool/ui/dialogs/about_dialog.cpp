#include "mptool/ui/dialogs/about_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "mptool/port/port_record.h"
#include "mptool/ui/dialogs/dialog_ids.h"
#include "settings/build_time_settings.h"

namespace zql::mptool {

namespace {
constexpr int kIconSize = 32;
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dialog100"));
  setWindowTitle(QStringLiteral("About ZQL_Test"));

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("icon"));
  QIcon programIcon = QApplication::windowIcon();
  if (programIcon.isNull()) programIcon = style()->standardIcon(QStyle::SP_DriveHDIcon);
  icon->setPixmap(programIcon.pixmap(kIconSize, kIconSize));

  auto* name = new QLabel(QStringLiteral("ZQL_MP, USB Mass Production Utility"), this);
  name->setObjectName(QStringLiteral("nameLine"));
  auto* version = new QLabel(QStringLiteral("Version %1").arg(QLatin1String(settings::kToolVersionText)), this);
  version->setObjectName(QStringLiteral("versionLine"));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(ControlName(kIdOk));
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
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

void ShowAboutDialog(QWidget* parent) {
  AboutDialog dialog(parent);
  dialog.exec();
}

}  // namespace zql::mptool
