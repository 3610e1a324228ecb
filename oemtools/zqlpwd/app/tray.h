// The tray icon behind a small port: the program's is a QSystemTrayIcon, the tests' a recorder
// (the offscreen platform has no tray). Its menu is built from the frame's state each time it
// opens.
#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "oemtools/zqlpwd/password_frame.h"

class QMenu;
class QSystemTrayIcon;

namespace zql::zqlpwd {

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual void Show(const QString& tip) = 0;
  virtual void Hide() = 0;
  virtual bool Visible() const = 0;

  // Asked each time the menu opens.
  std::function<std::vector<MenuItem>()> menu;
  // A menu command chosen, or a click (tray_event values).
  std::function<void(int command)> onCommand;
  std::function<void(int event)> onEvent;
};

// The desktop's tray. Where the desktop has none, nothing shows and the program works through its
// dialog alone.
class SystemTray : public QObject, public TrayPort {
 public:
  SystemTray();
  ~SystemTray() override;
  void Show(const QString& tip) override;
  void Hide() override;
  bool Visible() const override;
  static bool Available();

 private:
  void Rebuild();
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
};

// The tests' tray: what is shown, and the menu as it would open now.
class RecordingTray : public TrayPort {
 public:
  void Show(const QString& tip) override {
    shown = true;
    this->tip = tip;
  }
  void Hide() override { shown = false; }
  bool Visible() const override { return shown; }
  std::vector<MenuItem> OpenMenu() const { return menu ? menu() : std::vector<MenuItem>{}; }
  void Choose(int command) const {
    if (onCommand) onCommand(command);
  }
  void Click(int event) const {
    if (onEvent) onEvent(event);
  }
  bool shown = false;
  QString tip;
};

}  // namespace zql::zqlpwd
