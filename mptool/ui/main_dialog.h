// The production program's main window: sixteen port boxes with their pictures, the clock, the
// status and setting labels, Start and Stop, the hot keys, the timers and the device changes.
// The run itself is steered by the widget-free RunController; this window shows what it asks
// and takes what the port workers send through queued calls (workers never touch a widget).
#pragma once
#include <QDialog>
#include <QPixmap>
#include <array>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mptool/app/run_control.h"
#include "mptool/app/startup.h"
#include "mptool/port/port_record.h"
#include "mptool/registry_clean.h"
#include "widgets/posted_work.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;

namespace zql::widgets {
class SevenSegmentClock;
}

namespace zql::mptool {

class ColorEdit;
class ColorLabel;

// The dialogs the main window opens; each may be left empty (its button then does nothing).
struct MainDialogHooks {
  std::function<void(QWidget* parent)> report;   // 1064, Ctrl+R
  std::function<void(QWidget* parent)> testUsb;  // 1097 and Ctrl+U, only while no port runs
  std::function<void(QWidget* parent)> about;
  std::function<bool(QWidget* parent)> configure;  // 1095; true on OK
  // Error boxes (duplicate unit ids, setting-file messages); a QMessageBox when empty.
  std::function<void(QWidget* parent, const std::string& text)> errorBox;
  // Notices of the run control (a Start refused); a window-modal QMessageBox when empty.
  std::function<void(QWidget* parent, const std::string& text)> notice;
};

struct MainDialogOptions {
  StartupResult startup;
  std::string commandLine;
  RunWorkers workers;
  MainDialogHooks hooks;
  // The program's handler line; nullptr: none.
  HandlerConnection* handler = nullptr;
};

// The pictures of the window, drawn here: fail cross (129), pass ring (130), OK (135),
// FAIL (136), STOP (1007), "ID26 is set" (1009). A null pixmap for 0 or an unknown id.
QPixmap MakeWindowBitmap(int bitmapId);

class MainDialog : public QDialog, public PortWindow, public RunView, public RegCleanStatus {
 public:
  // `sender`: the program's; the window's disk table and runs reach the disks through it.
  MainDialog(MainDialogOptions options, drive::ScsiSender& sender, QWidget* parent = nullptr);
  ~MainDialog() override;

  // PortWindow: any thread; queued to the window.
  void SetText(int controlId, const std::string& text) override;
  void ShowPicture(int pictureId, int bitmapId) override;
  void PostEndOfRun(int first, int second) override;

  // The handler link's commands: any thread; queued to the window.
  void PostStart();
  void PostStop();
  void PostQuit();

  // Window thread.
  void OnStart();
  void OnStop();
  RunController& Controller() { return *controller_; }
  // The window's first scan of the disks is over (it runs off the window's thread).
  bool FirstScanDone() const { return !firstScan_; }
  // A Start is opening the disks, or waits for a rescan to end before it does.
  bool Starting() const { return startScan_ || startAfterRescan_; }
  WindowLayout Layout() const { return layout_; }

  // RunView
  void SetStatus(const std::string& text, uint32_t colour) override;
  void ShowNotice(const std::string& text) override;
  void EnableRunControls(bool enabled) override;
  void EnableStart(bool enabled) override;
  void ResetPortBoxes() override;
  void SetPortBoxText(uint32_t port, const std::string& text) override;
  void ClearPortPicture(uint32_t port) override;
  void ShowRunPicture(int bitmapId) override;
  void ShowCounters(const CounterDisplay& display) override;
  void ShowRunTime(const std::string& text) override;
  void PlayEndSound(bool allPassed) override;
  void StartProgress() override;
  void SetProgress(int position) override;
  void ScheduleStart(uint32_t delayMs) override;
  void PumpMessages() override {}

  // RegCleanStatus
  void ShowStatus(const std::string& text) override;

  // Escape and the close box leave only while no run is in progress; the handler's quit always.
  void reject() override;
  void done(int result) override;

 protected:
  bool event(QEvent* event) override;

 private:
  // Runs `work` on the window thread: other threads hand their calls over through this queue.
  void Post(std::function<void()> work);
  void BuildWindow();
  void InitDialog();
  void ApplyLanguage(int language);
  // At window start: what of the station the window runs without (a log folder refused, the
  // handler's line), in a notice and the program's log.
  void ReportStationGaps();
  // What the window shows of its first scan, once it is over: the devices found, repeated unit
  // ids, the disks in their boxes and the disks it could not open.
  void FinishFirstScan();
  void OnTestDone();
  void OnDeviceChange(uint32_t event);
  // The end of a rescan run off the window's thread: the next change waiting, or a Start asked
  // for meanwhile.
  void OnRescanDone(bool changed);
  bool OnWindowThread() const;
  void OnSecondTimer();
  void OnProgressTimer();
  void OnLampOrReset();
  void OnSetting();
  void OnTestUsb();
  void OnReport();
  void OnSound();
  bool Idle() const;
  void ShowBitmap(QLabel* label, int bitmapId);
  void ErrorBox(const std::string& text);
  void Finish();
  QWidget* Control(int id) const;

  MainDialogOptions options_;
  WindowLayout layout_ = WindowLayout::Compact;
  int mode_ = 0;
  std::unique_ptr<RunController> controller_;
  std::unique_ptr<IdleRegistryCleaning> idleCleaning_;
  std::map<int, QWidget*> controls_;

  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* report_ = nullptr;
  QPushButton* setting_ = nullptr;
  QPushButton* testUsb_ = nullptr;   // 1097
  QPushButton* lampReset_ = nullptr;  // 1113
  QPushButton* quit_ = nullptr;
  QCheckBox* checkDevice_ = nullptr;  // 1117
  QCheckBox* sound_ = nullptr;        // 1118
  QLineEdit* dut_ = nullptr;          // 1120
  ColorLabel* status_ = nullptr;      // 1004
  ColorLabel* settingInfo_ = nullptr;
  widgets::SevenSegmentClock* clock_ = nullptr;  // 1151 except in mode 2
  QProgressBar* progress_ = nullptr;    // 1008
  QLabel* runPicture_ = nullptr;        // 1084
  QLabel* testerDate_ = nullptr;        // 1128
  QLabel* counters_ = nullptr;          // 1129
  QLabel* vidPid_ = nullptr;            // 1130
  QComboBox* errorCodes_ = nullptr;     // 1156
  std::array<ColorEdit*, kPortBoxCount> boxes_{};
  std::array<QLabel*, kPortBoxCount> pictures_{};
  std::array<QGroupBox*, kPortBoxCount> groups_{};

  QTimer* secondTimer_ = nullptr;     // timer 1000
  QTimer* progressTimer_ = nullptr;
  QTimer* loopStartTimer_ = nullptr;
  int progressPosition_ = 0;
  int shownBoxes_ = kPortBoxCount;
  bool lampOn_ = false;
  bool finished_ = false;
  bool forceQuit_ = false;
  uint64_t deviceListener_ = 0;
  // A scan (the window's first, a device change's, a Start's, the lamps') opens and asks every
  // disk, and a slow disk takes seconds to answer: it runs on a thread of its own so that the
  // window keeps answering. Meanwhile the window leaves the run controller alone: further
  // changes wait their turn, a Start waits for the end.
  std::thread rescan_;
  bool rescanning_ = false;
  bool startAfterRescan_ = false;
  bool firstScan_ = false;        // the rescan is the window's first
  bool lampScan_ = false;         // the rescan is the lamp button's
  bool startScan_ = false;        // the rescan is a Start's
  bool stopAfterStart_ = false;   // a Stop came while it ran
  std::deque<uint32_t> waitingChanges_;
  std::string addressText_;
  widgets::PostedWork posted_;
};

}  // namespace zql::mptool
