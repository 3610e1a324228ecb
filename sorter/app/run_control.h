// The sorting tool's run control without widgets: what the main window does at start-up, at the
// first scan, at Start and Stop, for Auto START, on a device change, for Setup and the port
// alignment, for the list clicks and at its end. The window binds it to its controls; a test binds
// it to a recorder.
//
// The window thread calls every public member. Workers reach the window only through the
// SortingPortRows calls of the view, which the window queues. The window never waits for the busy
// mask to empty: it calls PollRun from a timer, which ends the run once the last worker is done.
// A device change's scan opens every new disk, and a slow stick takes seconds to open: it runs on
// a scan thread of its own and hands what it found to the window's thread through the setup's
// `post`, a port at a time, so the disks that answered are shown (and, with Auto START, run) while
// a slow one still keeps its port. The start-up scan (the foreign letters, the table, the first
// look at every port) runs on that thread too, so the window shows at once and a stick slow to
// open at start keeps its port only.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "drive/scsi_sender.h"
#include "drive/usb_disk_table.h"
#include "platform/device_events.h"
#include "settings/build_time_settings.h"
#include "sorter/language.h"
#include "sorter/on_card_sorting.h"
#include "sorter/port_record.h"
#include "sorter/port_worker.h"
#include "sorter/sorting_settings.h"

namespace zql::sorter {

// Control ids of the main window (dialog 155).
namespace dialog155 {
inline constexpr int kStart = 1001;
inline constexpr int kStop = 1096;
inline constexpr int kSetup = 1097;
inline constexpr int kPortAlignment = 1098;
inline constexpr int kQuit = 2;
inline constexpr int kAutoStart = 1269;
inline constexpr int kFlashLabel = 1150;
inline constexpr int kClock = 1151;
inline constexpr int kMethodLabel = 1152;
inline constexpr int kEccLabel = 1153;
inline constexpr int kVendorLabel = 1154;
inline constexpr int kProductLabel = 1155;
inline constexpr int kPatternLabel = 1156;
inline constexpr int kFlashIdLabel = 1250;
inline constexpr int kLogo = 1251;
// Port list and status list of port p: kFirstPortList + 2 * (p / 4) and the id after it.
inline constexpr int kFirstPortList = 1184;
inline constexpr int kPortsPerList = 4;
}  // namespace dialog155

inline constexpr uint8_t kOwnChipCode = 0xB1;
// Status rows of a disk found formatted.
inline constexpr uint32_t kFormattedTextColour = 0x009600;
// The status rows' reset look: text colour 200, the window's background.
inline constexpr uint32_t kResetTextColour = 200;
inline constexpr uint32_t kWindowBackground = 0xFFFFFF;
inline constexpr uint32_t kDeviceSettleMs = 200;
// The first look at the ports comes this long after the start-up scan has filed the disks.
inline constexpr uint32_t kFirstLookMs = 550;
inline constexpr int kCapacityTries = 3;
inline constexpr uint32_t kCapacityRetryMs = 1000;

inline constexpr const char* kSortingVersion = "4.010 [2009.04.30]";
inline constexpr const char* kSortingTitleFormat = "VK USB Flash Sorting and Mass Production Utility ver %s";

// The text column 1 of a port row shows for a disk of another controller.
std::string ControllerModelText(uint8_t chipCode);
// The version text of the title: "4.010 [2009.04.30] (<customer>)".
std::string SortingVersionText(const std::string& customer);

// Which of the window's buttons can be pressed.
struct SortingButtons {
  bool start = false, setup = false, stop = false, portAlignment = false, quit = false;
  bool operator==(const SortingButtons&) const = default;
};

// The window as the run control sees it. The SortingPortRows calls come from worker threads too;
// the rest from the window thread.
class SortingMainView : public SortingPortRows, public SortingNotices {
 public:
  // Column 0 of the port row (the drive letter).
  virtual void SetLetterText(int port, const std::string& text) = 0;
  // Both cells empty, image 0.
  virtual void ClearPortRow(int port) = 0;
  // Status row empty, its colours reset, no bar.
  virtual void ResetStatusRow(int port) = 0;
  // Only the buttons named change; the others keep their state.
  virtual void EnableButtons(const SortingButtons& which, bool enabled) = 0;
  virtual void SetCaption(int id, const std::string& text) = 0;
  virtual void SetLabel(int id, const std::string& text) = 0;
  virtual void SetTitle(const std::string& text) = 0;
  // The clock's look while a run goes on (white on blue), or idle (dark on green).
  virtual void SetClockRunning(bool running) = 0;
  virtual void Focus(int id) = 0;
  // Dialog 104 for the port, with the text (the window opens it without waiting).
  virtual void ShowTestResult(int port, const std::string& text) = 0;
};

// What the window needs of the program.
struct SortingMainSetup {
  SortingFiles files;
  settings::BuildTimeSettings build;
  SortingSettings* settings = nullptr;
  // Statistics of the on-card sorting; written once more when the window ends.
  StatisticsStore* statistics = nullptr;
  std::string customer;
  // The engines' format on the settings as they are at Start, with the debug flag of the run.
  std::function<EngineFormat(const SortingSettings&, bool debug)> makeFormat;
  // The configuration dialog (Setup): true when it ended with OK, the settings then changed and
  // `forcedFlashLine` holds the flash-list line the dialog chose to force (nullopt: none).
  std::function<bool(SortingSettings&, std::optional<std::string>& forcedFlashLine)> configure;
  // The port alignment cleaning (Port Alignment).
  std::function<void()> alignPorts;
  // Whether the Ctrl key is held (the debug flag of a run).
  std::function<bool()> ctrlHeld;
  // Hands a call to the window's thread, to be run there after what was handed before it; the
  // start-up scan hands its results over through it too, so it is always given.
  std::function<void(std::function<void()>)> post;
};

class SortingRunControl {
 public:
  SortingRunControl(SortingMainView& view, drive::ScsiSender& sender, SortingMainSetup setup);
  ~SortingRunControl();
  SortingRunControl(const SortingRunControl&) = delete;
  SortingRunControl& operator=(const SortingRunControl&) = delete;

  // Start-up: records, captions, settings and their labels, the title; then the start-up scan
  // starts: the foreign letters, the first count of disks, and the first look at every port's
  // rows and the flash of each disk of this tool, handed over as each is found.
  void Initialise();
  // Every port's rows and the flash of each disk of this tool looked at again, on the window's
  // thread; after the scan under way, if one is.
  void InitialScan();
  // Returns the number of ports started.
  int OnStart();
  void OnStop();
  // Setup: the configuration dialog; with OK, new labels and every port's result cleared.
  void OnSetup();
  void OnAutoStart(bool checked);
  void OnPortAlignment();
  // A device-change notice (its event code). A notice that asks for a rescan while one is under
  // way is served once that one has ended.
  void OnDeviceChange(uint32_t event);
  // The start-up's or a device change's scan is under way (its results not all handed over yet).
  bool Scanning() const { return scanning_; }
  // The run's watcher: once the busy mask has emptied after a Start, the workers are joined, the
  // clock turns idle and the buttons come back. True when it ended a run now.
  bool PollRun();
  // Right click on a status row; left click on a port row.
  void OnStatusRowClicked(int port);
  void OnPortRowClicked(int port);
  // The end of the window: stop, end the scan and wait for it and the workers, close the table,
  // write the statistics. What the scan handed over and the window has not run yet does nothing.
  void Shutdown();
  void ResetPortResults();
  void ShowSettingLabels();

  uint32_t BusyMask() const { return run_->busy.load(); }
  bool Running() const { return BusyMask() != 0; }
  bool RunActive() const { return runActive_; }
  bool AutoStart() const { return autoStart_; }
  bool DebugFlag() const { return debug_; }
  uint32_t DeviceCount() const { return deviceCount_; }
  bool IncrementalRescan() const { return incremental_; }
  const SortingPortRecord& Record(int port) const { return records_.at(static_cast<size_t>(port)); }
  const std::string& Log(int port) const { return logs_.at(static_cast<size_t>(port)); }
  const LanguageTexts& Language() const { return language_; }
  SortingSettings& Settings() { return *setup_.settings; }
  drive::UsbDisks& Disks() { return *disks_; }
  const std::array<std::string, 10>& ErrorTexts() const { return errorTexts_; }

 private:
  // What a port's look at its disk needs, taken on the window's thread as it starts.
  struct IdentifyJob {
    IdentifySettings id;
    std::string forcedFlashLine;
  };
  // The record of a port looked at, and its row calls in their order; made on any thread, then
  // taken into the port's record and replayed to the view on the window's thread (ShowFound).
  struct FoundPort;
  // The port row of the slot's disk: handle, letter, chip code, image 4. False for no disk.
  bool FillPort(int port, bool leadingBlank, FoundPort& found) const;
  void IdentifyPort(int capacityTries, const IdentifyJob& job, FoundPort& found) const;
  IdentifyJob TakeIdentifyJob() const;
  // On the window's thread: the port's record takes what was found, its rows show it.
  void ShowFound(FoundPort& found);
  // The device change's scan, on the scan thread; `full`: the whole table again (the count only).
  void ScanDevices(bool full, uint32_t busy, const IdentifyJob& job);
  // The start-up scan, on the scan thread. A letter slow to answer the foreign look holds the
  // letters after it, whose ports depend on whether it is foreign, until it has answered.
  void ScanAtStart(const IdentifyJob& job);
  void BeginStartupScan();
  // On the scan thread: the ports' disks looked at and handed over, those of `busy` left alone;
  // `atStart`: as the first look shows them (no Auto START run), else as a device change adds them.
  void LookAtPorts(uint32_t ports, uint32_t busy, bool atStart, const IdentifyJob& job, uint32_t count);
  // On the scan thread: the late disks waited for, each looked at as it is filed.
  void SettleLateDisks(uint32_t busy, bool atStart, const IdentifyJob& job);
  // On the window's thread: the foreign letters' check of the setting file.
  void ApplyForeignLetters(uint32_t foreign);
  void ShowCount(uint32_t count);
  // On the window's thread: the rows of the ports whose disks left, and the count.
  void ShowRemoved(uint32_t removed, uint32_t busy, uint32_t count);
  // On the window's thread: an added port's disk, looked at; with Auto START its run starts.
  void ShowAdded(FoundPort& found, uint32_t count);
  // On the window's thread: the disks that answered are filed and shown; a Start asked meanwhile
  // runs now, a late disk's port still empty.
  void SettleTable();
  void BeginScan();
  void EndScan();
  void JoinScan();
  void Post(std::function<void()> work);
  void PrepareRun();
  // Lets go of the disks that left ports whose workers have ended since.
  void ReleaseGonePorts();
  void StartWorker(int port, bool delayed);
  void JoinWorker(int port);
  void FocusDefault();
  void EnableStartByDevices();
  IdentifySettings Identify() const;

  SortingMainView& view_;
  drive::ScsiSender& sender_;
  SortingMainSetup setup_;
  LanguageTexts language_;
  std::unique_ptr<drive::UsbDisks> disks_;
  std::unique_ptr<SortingPortRun> run_;
  std::stop_source stop_;
  platform::DeviceChangeFilter filter_;
  std::array<SortingPortRecord, kSortingPorts> records_;
  std::array<std::string, kSortingPorts> logs_;
  std::array<std::thread, kSortingPorts> workers_;
  std::array<std::string, 10> errorTexts_;
  bool incremental_ = true;
  bool autoStart_ = false;
  bool debug_ = false;
  bool runActive_ = false;
  bool shutDown_ = false;
  uint32_t deviceCount_ = 0;
  uint32_t goneWhileBusy_ = 0;  // ports whose disk left while their worker ran
  // The device change's scan thread; the flags are the window thread's.
  std::thread scan_;
  std::atomic<bool> closing_{false};  // the window ends: the scan starts nothing more
  bool scanning_ = false;
  bool tableEditing_ = false;       // the scan files and frees slots: no Start may take a disk yet
  bool rescanAfterScan_ = false;    // a notice asked for a rescan while one was under way
  bool startAfterScan_ = false;     // Start was pressed while the scan edited the table
  bool initialScanAfterScan_ = false;
  std::string forcedFlashLine_;
};

}  // namespace zql::sorter
