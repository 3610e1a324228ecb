/*
 * Shows the tray icon and its menu through Qt and turns clicks and chosen entries into calls of
 * the port's callbacks. The menu is filled from `menu` at each opening, and a callback that is not
 * set is skipped.
 */
#include "oemtools/zqlpwd/app/tray.h"

#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace zql::zqlpwd {

// The icon does not own the menu it is given; menu_ is declared before icon_, so the icon is
// destroyed first.
SystemTray::SystemTray() : menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
  icon_->setIcon(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));
  icon_->setContextMenu(menu_.get());
  // The menu reflects the disk as it is when it opens.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] { Rebuild(); });
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (!onEvent) return;
    if (reason == QSystemTrayIcon::DoubleClick) onEvent(tray_event::kLeftDouble);
    if (reason == QSystemTrayIcon::Trigger) onEvent(tray_event::kLeftDown);
  });
}

SystemTray::~SystemTray() = default;

bool SystemTray::Available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

void SystemTray::Rebuild() {
  menu_->clear();
  if (!menu) return;
  for (const MenuItem& item : menu()) {
    QAction* action = menu_->addAction(QString::fromStdString(item.text));
    // Copied because the item is gone by the time the entry is chosen.
    const int command = item.command;
    QObject::connect(action, &QAction::triggered, this, [this, command] {
      if (onCommand) onCommand(command);
    });
  }
}

void SystemTray::Show(const QString& tip) {
  // Longer tips are cut to 127 characters.
  icon_->setToolTip(tip.left(127));
  icon_->show();
}

void SystemTray::Hide() { icon_->hide(); }

bool SystemTray::Visible() const { return icon_->isVisible(); }

}  // namespace zql::zqlpwd
