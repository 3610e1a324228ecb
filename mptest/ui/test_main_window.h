// The test tool's main window (dialog 102): sixteen port boxes, the run's buttons, the device
// count, the progress bar and the overall picture, bound to the widget-free run control. Every
// control carries its id as its object name ("id1001"); the hot keys are application shortcuts
// named by their atoms ("LOWFORMAT_START"). Workers reach the window through queued calls.
//
// The dialogs it opens (104 Test Result, 142 Test Report, 139 Test USB, 137 Configuration
// Setting, 100 About) open without blocking the caller and close themselves; their object names
// are "dialog104" and so on.
#pragma once
#include <QDialog>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "mptest/app/test_main_dialog.h"
#include "platform/device_events.h"
#include "widgets/posted_work.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace zql::mptest {

// Control ids of dialog 102.
namespace dialog102 {
constexpr int kStart = 1001;
constexpr int kDeviceCount = 1004;
constexpr int kProgress = 1008;
constexpr int kFirstStatus = 1012;
constexpr int kReport = 1064;
constexpr int kFirstPicture = 1067;
constexpr int kOverallPicture = 1084;
constexpr int kSetting = 1095;
constexpr int kStop = 1096;
constexpr int kTestUsb = 1097;
constexpr int kTestAll = 1113;
constexpr int kCheckSetting = 1117;
constexpr int kQuit = 2;
}  // namespace dialog102
constexpr int kResultEdit = 1065;  // dialog 104
constexpr int kReportEdit = 1120;  // dialog 142

constexpr const char* kWindowCaption = "USB Mass Production Test(m) Utility ver 1.51 - TARVO (MOSSEL,KASTELWOOD)";
constexpr const char* kAboutCaption = "About ZQL_Test";
constexpr const char* kAboutText = "ZQL_Test Version 1.43a";
constexpr const char* kAboutEntry = "&About ZQLDiskMTest...";

class TestMainWindow : public QDialog, public TestMainView {
 public:
  TestMainWindow(DeviceLayer& layer, TestMainSetup setup, QWidget* parent = nullptr);
  ~TestMainWindow() override;

  TestMainDialog& Control() { return *control_; }
  QWidget* ControlById(int id) const;
  // The picture a picture control shows (kNoPicture for none).
  int PictureOf(int id) const;
  // Called once the run's end has been handled (the unattended run waits for it).
  void SetRunFinishedHook(std::function<void()> hook) { runFinishedHook_ = std::move(hook); }

  // The buttons' actions, as the hot keys call them too.
  void OnReport();
  void OnSetting();
  void OnTestUsb();
  void OnAbout();

  // TestMainView
  void SetStatusText(uint8_t port, const std::string& text) override;
  void ShowPicture(uint8_t port, int picture) override;
  void PostEndOfRun() override;
  void SetDeviceCountText(const std::string& text) override;
  void SetStartEnabled(bool enabled) override;
  void SetButtonsEnabled(bool enabled) override;
  void ShowOverallPicture(int picture) override;
  void SetProgress(int position) override;
  void ShowTestReport() override;
  void ShowWarning(const std::string& text) override;
  // ShowWarning from any thread (a worker's folder-copy notice): queued to the window's thread.
  void PostWarning(const std::string& text);
  void FocusStart() override;

  void reject() override;

 protected:
  bool event(QEvent* event) override;

 private:
  // Hands `work` to the window's thread (workers, the progress thread, device notices).
  void Post(std::function<void()> work);
  // Runs `work` on the window's thread: at once when called there, else queued.
  void OnWindowThread(std::function<void()> work);
  void SetPicture(QLabel* label, int picture);
  void Keep(QWidget* widget, int id);

  std::unique_ptr<TestMainDialog> control_;
  std::map<int, QWidget*> controls_;
  std::array<QLabel*, kPortCount> status_{};
  std::array<QLabel*, kPortCount> pictures_{};
  QLabel* overall_ = nullptr;
  QLabel* count_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* start_ = nullptr;
  QCheckBox* checkSetting_ = nullptr;
  std::vector<QPushButton*> runButtons_;  // disabled while a run goes on
  platform::ListenerId deviceListener_ = 0;
  std::function<void()> runFinishedHook_;
  widgets::PostedWork posted_;
};

}  // namespace zql::mptest
