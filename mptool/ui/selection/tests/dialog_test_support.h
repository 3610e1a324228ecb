// What the dialog tests share: recorders of the message boxes and prompts, the selection
// fixtures and their keys, and driving modal dialogs from inside their own event loop.
#pragma once
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mptool/config_dialog_model.h"
#include "mptool/packed_setting.h"
#include "mptool/setting_record.h"
#include "mptool/tests/selection_fixtures.h"
#include "mptool/ui/selection/control_ids.h"
#include "platform/build_values.h"
#include "platform/ini_file.h"
#include "platform/tests/test_files.h"

namespace zql::mptool::testing {

namespace fs = std::filesystem;


struct Box {
  std::string text, title;
  MessageIcon icon;
};

class RecordedMessages : public SelectionMessages {
 public:
  void ShowMessage(const std::string& text, const std::string& title, MessageIcon icon) override {
    boxes.push_back({text, title, icon});
  }
  bool AskYesNo(const std::string& text, MessageIcon icon) override {
    boxes.push_back({text, "?", icon});
    return yes;
  }
  std::optional<std::string> AskPassword() override {
    ++passwordAsked;
    return typedPassword;
  }
  std::vector<Box> boxes;
  bool yes = true;
  std::optional<std::string> typedPassword;
  int passwordAsked = 0;
};

class RecordedPrompts : public ConfigDialogPrompts {
 public:
  void ShowMessage(const std::string& text, MessageIcon icon) override { boxes.push_back({text, "", icon}); }
  std::optional<std::string> AskPassword() override {
    ++passwordAsked;
    return typedPassword;
  }
  std::optional<PasswordChange> AskPasswordChange() override { return change; }
  std::vector<Box> boxes;
  std::optional<std::string> typedPassword;
  std::optional<PasswordChange> change;
  int passwordAsked = 0;
};

template <typename T = QWidget>
T* Control(QWidget* root, int id) {
  T* control = root->findChild<T*>(ControlName(id));
  EXPECT_NE(control, nullptr) << "control " << id;
  return control;
}

// Runs `act` on the first modal dialog of type T that opens, from inside its own event loop.
template <typename T>
void WhenModal(std::function<void(T*)> act) {
  auto* timer = new QTimer;
  auto polls = std::make_shared<int>(0);
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, [timer, polls, act] {
    T* modal = dynamic_cast<T*>(QApplication::activeModalWidget());
    if (!modal && ++*polls < 100000) return;
    timer->stop();
    timer->deleteLater();
    if (modal) act(modal);
  });
  timer->start();
}

// Processes events until `done` holds (the link thread runs on a fake clock, so nothing waits
// for real; the bound only stops a failing test).
inline bool PumpUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents);
  }
  return true;
}

inline void WriteText(const fs::path& p, const std::string& text) { testfiles::WriteFile(p, text); }

}  // namespace zql::mptool::testing
