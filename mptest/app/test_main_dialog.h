// The test tool's run control without widgets: what the main window does at start-up, at Start
// and Stop, at the end of a run, on a device change, for Test All and Quit, and the texts of the
// result and report dialogs. The window binds it to its controls; a test binds it to a recorder.
//
// The window thread calls every public member. Workers and the progress thread reach the window
// only through TestMainView's PortView calls and SetProgress, which the window queues.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mptest/device_layer.h"
#include "mptest/hub_walk.h"
#include "mptest/port_worker.h"
#include "mptest/test_settings.h"
#include "platform/device_events.h"

namespace zql::mptest {

constexpr size_t kPortCount = 16;
// Pictures of the overall result (control 1084); kNoPicture empties a picture control.
constexpr int kPictureAllPassed = 135;
constexpr int kPictureSomeFailed = 136;
constexpr int kNoPicture = 0;
// Steps of the progress bar while a run goes on.
constexpr uint32_t kProgressStepMs = 1500;
constexpr int kProgressStep = 5;
constexpr int kProgressLastStep = 96;
constexpr int kProgressFull = 100;

constexpr const char* kQuitRefusedText = "Please wait untill all the devices are done";

// The window as the run control sees it. The PortView calls and SetProgress come from worker
// threads; the rest from the window thread.
class TestMainView : public PortView {
 public:
  virtual void SetDeviceCountText(const std::string& text) = 0;  // 1004
  virtual void SetStartEnabled(bool enabled) = 0;
  // Start, Report, Setting, Test USB, Test All and Quit together.
  virtual void SetButtonsEnabled(bool enabled) = 0;
  virtual void ShowOverallPicture(int picture) = 0;  // 1084
  virtual void SetProgress(int position) = 0;        // 1008
  virtual void ShowTestReport() = 0;                 // dialog 142
  virtual void ShowWarning(const std::string& text) = 0;
  virtual void FocusStart() = 0;
};

// What the window needs of the program: the settings folder, the settings and flags it loaded,
// and the finalisation the workers run.
struct TestMainSetup {
  std::string settingsFolder;
  TestSettings* settings = nullptr;
  WindowFlags flags;
  uint16_t makerVendorId = 0;
  std::function<bool(WorkerContext&, uint32_t capacity)> finalize;
};

class TestMainDialog {
 public:
  TestMainDialog(TestMainView& view, DeviceLayer& layer, TestMainSetup setup);
  ~TestMainDialog();
  TestMainDialog(const TestMainDialog&) = delete;
  TestMainDialog& operator=(const TestMainDialog&) = delete;

  // Start-up: the transport, the device layer, the display cleared, the disks counted.
  void Initialise();
  void RefreshDeviceCount();
  void ClearPortDisplay();
  // Start (the button or Ctrl+S); nothing when no disk is found or a run goes on.
  void OnStart();
  void OnStop();
  // The end-of-run message the last worker posted.
  void OnRunFinished();
  // A device-change notice (its event code).
  void OnDeviceChange(uint32_t event);
  void RefreshPortsAfterChange();
  void OnTestAll();
  // Quit: false (with the warning) while a port runs.
  bool OnQuit();

  bool Running() const { return running_.load() != 0; }
  bool CheckOnly() const { return checkOnly_; }
  void SetCheckOnly(bool on) { checkOnly_ = on; }
  bool TestAllToggle() const { return testAll_; }
  const WindowFlags& Flags() const { return setup_.flags; }
  TestSettings* Settings() const { return setup_.settings; }
  uint8_t TransportMode() const { return transportMode_; }
  const TestPortRecord& Record(size_t port) const { return records_.at(port); }
  const PortAssignment& LastAssignment() const { return assignment_; }

  // Dialog 104: the start line, the hub walk's notes, every port's log, the end line.
  std::string TestResultText() const;
  // Dialog 142: per port with a log, its error mark and the good and bad blocks of its banks.
  std::string TestReportText() const;

  DeviceLayer& Layer() { return layer_; }

 private:
  void ProgressThread();
  void JoinThreads();
  // The device-change filter of this system: node changes count on the NT family and others,
  // and only 98 and Me rescan at a node change.
  bool NodeChangesCount() const;
  void RefreshAfterChange();

  TestMainView& view_;
  DeviceLayer& layer_;
  TestMainSetup setup_;
  uint8_t transportMode_ = kDriveLetterTransport;
  bool checkOnly_ = false;
  bool testAll_ = false;
  bool autoShowReport_ = false;
  platform::DeviceChangeFilter filter_;
  // A change noticed during a run is refreshed once the run has ended.
  bool refreshAfterRun_ = false;

  std::atomic<bool> stop_{false};
  std::atomic<uint16_t> running_{0};
  std::array<std::string, kPortCount> logs_;
  std::array<TestPortRecord, kPortCount> records_;
  std::string startLine_;
  std::string endLine_;
  PortAssignment assignment_;
  PortRun run_;
  std::vector<std::thread> workers_;
  std::thread progress_;
  std::mutex progressMu_;
  std::condition_variable progressWake_;
  bool progressEnd_ = false;
};

}  // namespace zql::mptest
