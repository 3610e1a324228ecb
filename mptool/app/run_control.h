// Run control of the production window without widgets: Start, Stop, the end of a run with its
// logs and counters, the loop test, the device scan and the mapping of disks to port boxes, the
// device-change filter and the progress arithmetic.
//
// Everything here runs on the window thread, but the scans (Rescan, OnDeviceChange, ScanForStart
// and ToggleLamps), which the window runs on a thread of its own while it leaves the controller
// alone (a slow disk must not hold it). Port workers are std::threads that reach the window
// only through the PortWindow of the port records; the window calls EndOfRun when the last
// worker's end-of-run message arrives.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mptool/config_file.h"
#include "mptool/handler_link.h"
#include "mptool/port/cis_programming.h"
#include "mptool/port/port_record.h"
#include "mptool/run_logs.h"
#include "platform/clock.h"
#include "platform/device_events.h"

namespace zql::mptool {

// ---- Pictures and colours of the window ----

inline constexpr int kRunPictureId = 1084;
inline constexpr int kNoBitmap = 0;          // an empty picture
inline constexpr int kOkBitmap = 135;        // the word OK
inline constexpr int kFailWordBitmap = 136;  // the word FAIL
inline constexpr int kStopBitmap = 1007;     // the word STOP
inline constexpr int kId26Bitmap = 1009;     // the words "ID26 is set"
inline constexpr uint32_t kClockBackColour = 0x96C832;
inline constexpr uint32_t kClockDotColour = 0x1E1E1E;
inline constexpr uint32_t kClockRunTimeBackColour = 0x96FAFA;
inline constexpr uint32_t kPortBoxBackColour = 0xC8D0D4;
inline constexpr uint32_t kStatusProgramColour = 0xFF6464;
inline constexpr uint32_t kStatusDevicesColour = 0xC83232;
inline constexpr uint8_t kId26NotSet = 255;

// ---- Arithmetic ----

inline constexpr int kMaxRunPorts = 16;
// The records a run serves, as its running mask (bit n: record n): those whose disk sits in a
// socket below the disks under test (at most 16); `sockets[n]` is record n's socket, nullopt when
// it has no disk. Without port alignment a record's socket is its own number and a scan fills the
// records from 0, so these are the first min(devices, 16, DUTs) records.
uint16_t RunRecords(const std::array<std::optional<uint32_t>, kMaxRunPorts>& sockets, int disksUnderTest);
// "%d" of the DUT box: leading blanks, a sign, digits; anything else reads as 0.
int ParseDutText(const std::string& text);
// Status label and message box of a Start refused for its DUT number ("%d": the number read).
inline constexpr const char* kNoDutsNotice = "Number of DUTs to test is %d: set 1 to 16 and start again";

// The progress bar: +5 every kProgressStepMs, back to 0 when it would pass 100.
inline constexpr uint32_t kProgressStepMs = 3000;
inline constexpr int kProgressStep = 5;
inline constexpr int kProgressFull = 100;
int ProgressStep(int position);

// Picture 1084 at the end of a run.
int EndOfRunPicture(bool stopped, bool allRecordsPassed);
// Picture 1084 while idle: empty when ID26 is not set (255), else "ID26 is set".
int IdlePicture(uint8_t id26);

// The loop test after a run: true when the next run starts (after kLoopStartDelayMs). A run not
// stopped counts one down; at 0 the counter takes TESTER_LOOP_TEST again.
inline constexpr uint32_t kLoopStartDelayMs = 30 * 100;
bool LoopTestNextRun(bool stopped, uint32_t& loopCounter, uint32_t testerLoopTest);

// The clock's run time: "%8.3f" seconds.
std::string RunTimeText(uint64_t startTickMs, uint64_t endTickMs);

// ---- Device changes ----

// The filter and the event codes live with the device events, shared with the test tool.
using platform::DeviceChangeFilter;
using platform::kDeviceArrival;
using platform::kDeviceNodeChange;
using platform::kDeviceRemoveComplete;

// ---- The window as the run control sees it ----

class RunView {
 public:
  virtual ~RunView() = default;
  // Status label 1004; a colour of kSystemColour-like 0xFFFFFFFF keeps the current one.
  virtual void SetStatus(const std::string& text, uint32_t colour) = 0;
  // A message the operator must acknowledge (a message box); the window goes on meanwhile.
  virtual void ShowNotice(const std::string& text) = 0;
  // Start, Report, Setting, 1097, 1113 and Quit together.
  virtual void EnableRunControls(bool enabled) = 0;
  virtual void EnableStart(bool enabled) = 0;
  // Every box empty, pictures empty, back colour, shown or hidden by the shown-box count.
  virtual void ResetPortBoxes() = 0;
  virtual void SetPortBoxText(uint32_t port, const std::string& text) = 0;
  virtual void ClearPortPicture(uint32_t port) = 0;
  virtual void ShowRunPicture(int bitmapId) = 0;
  virtual void ShowCounters(const CounterDisplay& display) = 0;
  // The clock shows the run time on kClockRunTimeBackColour.
  virtual void ShowRunTime(const std::string& text) = 0;
  virtual void PlayEndSound(bool allPassed) = 0;
  virtual void StartProgress() = 0;
  virtual void SetProgress(int position) = 0;
  // The loop test's next Start, after `delayMs`.
  virtual void ScheduleStart(uint32_t delayMs) = 0;
  virtual void PumpMessages() {}
};
inline constexpr uint32_t kKeepColour = 0xFFFFFFFFu;

// The worker entries: the production flow and the check-only flow.
struct RunWorkers {
  std::function<void(PortRecord&)> produce;
  std::function<void(PortRecord&)> checkOnly;
};

// What the run control needs to know of the start-up and the setting.
struct RunSetup {
  int settingMode = 0;
  std::filesystem::path configFile;
  std::filesystem::path settingFile;
  std::string commandLine;
  RunLogPlace logPlace;
  platform::LocalTime windowStart;
  std::string testerAddress;  // "%02X" x 6 of the station's network adapter
  // The program's handler line and what came over it; nullptr: the program has none.
  HandlerConnection* handler = nullptr;
  // The sockets by port path as the station's configuration names them; nullopt: the hub tree's.
  std::optional<SocketPaths> sockets;
};

// What the operator set when pressing Start.
struct StartRequest {
  std::string dutText;
  bool checkDeviceSetting = false;
  bool debug = false;  // left Ctrl held: detailed engine logs
};

class RunController {
 public:
  // `sender`: the program's, which the disk table enumerates through and the ports send on.
  RunController(RunView& view, RunWorkers workers, drive::ScsiSender& sender);
  ~RunController();
  RunController(const RunController&) = delete;
  RunController& operator=(const RunController&) = delete;

  // Window start: counters cleared, the day file read, the summary number found.
  void Init(const RunSetup& setup);

  // Device scan. Returns the device count and keeps the unit counts.
  int Rescan();
  int DeviceCount() const { return deviceCount_; }
  int TesterCount() const { return testerCount_; }
  int SensorKitCount() const { return sensorKitCount_; }
  // The last scan found two tester units (or two sensor kits) with one id.
  bool TesterIdsRepeated() const;
  bool SensorKitIdsRepeated() const;
  // The run state the ports share with the window; the records are set up with the controller.
  PortStation& Ports() { return ports_; }
  const PortStation& Ports() const { return ports_; }
  // The disk table the scans fill and the runs take their disks from.
  const drive::UsbDisks& Disks() const { return *disks_; }
  // Ends every wait for a late disk at once (the window is closing): not the late limit's minute.
  void StopLateWaits();
  // How long Start's scan waits beyond its fastest disk, and for a late disk at most; tests
  // shorten them.
  void SetLateDiskTimes(std::chrono::milliseconds grace, std::chrono::milliseconds limit);
  // Each slot 0-15 with a disk gets its record linked and its box text "Disk-%c\n(0x%02X)". A
  // disk the storage could not open shows why in a box no disk holds (the first ones, in letter
  // order).
  void MapSlotsToPorts();
  // Why the disks of the last scan that could not be opened were not (the node, the reason, the
  // remedy), one text each.
  const std::vector<std::string>& UnopenedDisks() const { return unopened_; }
  // The window's start: one notice naming every such disk, when there is one.
  void ReportUnopenedDisks();

  // OnStart. False when nothing started: a run in progress, no disk to test (no device, none in
  // the sockets below the disks under test) or a DUT number outside 1 to 16, which is refused
  // with a notice and not written back. With the handler's line open, a Start that starts nothing (other than one during a
  // run) is answered at once, so that the handler never waits for a run that does not come.
  bool Start(const StartRequest& request);
  // Start in three steps, for a window that keeps answering while the disks open: BeginStart
  // checks the request (a refusal is answered as Start answers it) and false means nothing more
  // follows; ScanForStart opens and asks every disk and may run on another thread, while nothing
  // else calls the controller; FinishStart, back on the window's thread, starts the run on what
  // the scan found and answers as Start does. The scan leaves disks that answer late to their
  // workers (drive::UsbDisks::RescanLeavingLateDisks).
  bool BeginStart(const StartRequest& request);
  void ScanForStart();
  bool FinishStart();
  // OnStop: both stop flags; the workers end by themselves.
  void Stop();
  // OnTestDone.
  void EndOfRun();
  bool Running() const { return running_; }
  bool RunHappened() const { return runHappened_; }
  void ClearRunHappened() { runHappened_ = false; }

  // Device change; ignored while a port runs. True when it rescanned.
  bool OnDeviceChange(uint32_t event);

  // Progress timer tick: the new position, and whether the progress goes on.
  struct ProgressTick {
    int position;
    bool goesOn;
  };
  ProgressTick OnProgressTimer(int position) const;

  // Timer 1000: true when the clock goes back to the time of day.
  bool ClockBackToTime() const;

  // Button 1113 outside modes 5 and 6: the lamps of every disk on or off in turn. With no
  // device the lamp flag goes back to off.
  void ToggleLamps();
  bool LampOn() const { return lampOn_; }
  // The 16 records' results and logs, then the boxes.
  void ResetPortBoxes();
  // Reset button of modes 5 and 6.
  void ResetCounters();
  // Window destruction: the workers joined, the day file written.
  void Shutdown();

  // The format step of the runs to come; nullptr: the engine family's.
  void SetFormatRunner(PortFormatRunner runner) { formatRunner_ = runner; }
  const RunCounters& Counters() const { return counters_; }
  // The run's serial counter: the one this window's runs take serials from.
  SerialCounter& Serials() { return serials_; }
  // The counter's serial number; the loaded SN before the first run.
  uint32_t CurrentSerialNumber() const;
  uint32_t LoopCounter() const { return loopCounter_; }
  int DisksUnderTest() const { return disksUnderTest_; }
  int LastWorkerCount() const { return lastWorkers_; }
  // Bit n: record n got a worker in the last run.
  uint16_t LastRunRecords() const { return runRecords_; }
  uint64_t StartTick() const { return startTick_; }
  uint64_t EndTick() const { return endTick_; }
  const std::string& StartTimeText() const { return startTimeText_; }
  const std::string& EndTimeText() const { return endTimeText_; }

 private:
  void JoinWorkers();
  // The device summary of a scan into the counts.
  void TakeSummary(uint32_t summary);
  // The boxes and the status after a device change filed the slots `added` and freed `removed`.
  void ShowDeviceChange(bool letterMode, uint32_t removed, uint32_t added);
  void ShowUnopenedDisks();
  RunResults CollectResults() const;
  // The end-of-test reply of a run that has no disk to test, sent when the line is open; the text
  // sent, or empty.
  std::string AnswerHandlerAtOnce(int disksUnderTest);
  bool HandlerLineOpen() const;
  // Every site is selected without a handler.
  std::string HandlerSiteMask() const;

  RunView& view_;
  RunWorkers workers_;
  RunSetup setup_;
  RunCounters counters_;
  SerialCounter serials_;
  PortStation ports_;
  // The setting file of the run under way, taken at its Start: the ports read this copy, never
  // the program's settings, which the window may change between runs.
  settings::LoadedSettings runSettings_;
  // Held apart: the window's headers (Qt) and the table's slot array do not mix.
  std::unique_ptr<drive::UsbDisks> disks_;
  PortFormatRunner formatRunner_ = nullptr;
  StartRequest startRequest_;  // of the Start under way, between its steps
  DeviceChangeFilter filter_;
  std::vector<std::thread> threads_;
  bool running_ = false;
  bool runHappened_ = false;
  bool lampOn_ = false;
  int deviceCount_ = 0;
  int testerCount_ = 0;
  int sensorKitCount_ = 0;
  int disksUnderTest_ = 0;
  int lastWorkers_ = 0;
  uint16_t runRecords_ = 0;            // the records the last run served
  uint32_t runUnrecognisedSockets_ = 0;  // of the scan that started it
  std::vector<std::string> runOffSocket_;  // likewise: its disks alignment placed in no socket
  std::vector<std::string> unopened_;
  uint32_t unopenedBoxes_ = 0;  // bit n: box n shows why a disk could not be opened
  uint32_t loopCounter_ = 0;
  uint64_t startTick_ = 0;
  uint64_t endTick_ = 0;
  std::string startTimeText_;
  std::string endTimeText_;
};

}  // namespace zql::mptool
