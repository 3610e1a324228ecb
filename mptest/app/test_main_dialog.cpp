/*
 * Runs one test thread per port beside one progress thread and turns their outcome into window
 * texts and pictures. OnStart enumerates the disks, assigns their ports, clears the old results
 * and starts the threads. Workers share running_, one bit per port; when it is empty, the posted
 * message leads to OnRunFinished, which joins them and shows the result. In between the workers
 * hold the device table's handles, so a device change is only remembered and the rescan waits.
 */
#include "mptest/app/test_main_dialog.h"

#include <chrono>

#include "mptest/commands.h"
#include "mptest/port_texts.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "platform/usb_topology.h"

namespace zql::mptest {

namespace {

constexpr int kClass98 = 1;
constexpr int kClassMe = 3;
constexpr uint16_t kAllPorts = 0xFFFF;
constexpr size_t kReportBanks = 8;

std::string TimeLine(const char* what) {
  const platform::LocalTime t = platform::GetClock().Now();
  return FormatText("%s: %2d:%2d:%2d\r\n", {what, t.hour, t.minute, t.second});
}

}  // namespace

TestMainDialog::TestMainDialog(TestMainView& view, DeviceLayer& layer, TestMainSetup setup)
    : view_(view), layer_(layer), setup_(std::move(setup)) {
  for (size_t p = 0; p < kPortCount; ++p) {
    records_[p].port = static_cast<uint8_t>(p);
    records_[p].log = &logs_[p];
  }
  // The workers get pointers to members of this object, so it must stay at one address and outlive
  // them.
  run_.layer = &layer_;
  run_.settings = setup_.settings;
  run_.view = &view_;
  run_.stop = &stop_;
  run_.running = &running_;
  run_.makerVendorId = setup_.makerVendorId;
  run_.finalize = setup_.finalize;
}

TestMainDialog::~TestMainDialog() {
  // A window closed by force still waits for its workers: they use the table and the records.
  stop_.store(true);
  JoinThreads();
  layer_.ShutdownDeviceLayer();
}

void TestMainDialog::Initialise() {
  transportMode_ = TransportModeForSystem(setup_.settingsFolder);
  filter_.Reset();
  layer_.InitDeviceLayer();
  checkOnly_ = setup_.flags.checkSettingOnly;
  autoShowReport_ = setup_.flags.autoShowReport;
  testAll_ = false;
  ClearPortDisplay();
  RefreshDeviceCount();
}

void TestMainDialog::RefreshDeviceCount() {
  const uint8_t count = layer_.EnumerateDevices(transportMode_);
  // Only the count is used here, so the handles go back at once; code that needs links enumerates
  // again.
  layer_.CloseDeviceHandles(kAllSlots);
  view_.SetDeviceCountText(FormatText("%d devices", {count}));
  view_.SetStartEnabled(count != 0);
}

void TestMainDialog::ClearPortDisplay() {
  for (size_t p = 0; p < kPortCount; ++p) {
    view_.SetStatusText(static_cast<uint8_t>(p), std::string());
    view_.ShowPicture(static_cast<uint8_t>(p), kNoPicture);
    records_[p].result = 0;
  }
  view_.ShowOverallPicture(kNoPicture);
}

void TestMainDialog::OnStart() {
  if (Running()) return;
  // Threads of the last run can still be joinable although running_ is already 0, and assigning to
  // a joinable progress_ further down would terminate the program.
  JoinThreads();
  size_t count = layer_.EnumerateDevices(transportMode_);
  if (count == 0) return;
  layer_.SetCobFlag(setup_.flags.cob);
  {
    HubWalk walk(layer_, platform::UsbTopology());
    assignment_ = walk.AssignPortsByHub(setup_.flags.cob);
  }
  stop_.store(false);
  view_.SetButtonsEnabled(false);
  ClearPortDisplay();
  startLine_ = TimeLine("Starting Time");
  endLine_.clear();
  for (size_t p = 0; p < kPortCount; ++p) {
    // An empty log marks a port that did not run, and both report texts skip it, so logs of an
    // earlier run must go.
    logs_[p].clear();
    records_[p].goodBlocks.fill(0);
    records_[p].badBlocks.fill(0);
  }
  // With the cob flag all 16 ports get a worker, however few disks were counted.
  if (setup_.flags.cob || count > kPortCount) count = kPortCount;
  // One bit per worker: 3 disks give (1 << 3) - 1 = 0x0007, while 16 give 0xFFFF.
  const uint16_t mask = count >= kPortCount ? kAllPorts : static_cast<uint16_t>((1u << count) - 1);
  // The whole mask is stored before the first thread starts; otherwise a quick worker could empty
  // it and end the run while others are still being started.
  running_.store(mask);
  for (size_t p = 0; p < count; ++p) {
    // checkOnly is copied into the thread, so a later SetCheckOnly does not change a run under
    // way.
    workers_.emplace_back([this, p, checkOnly = checkOnly_] {
      if (checkOnly) CheckOnlyWorker(records_[p], run_);
      else PortWorker(records_[p], run_);
    });
  }
  {
    std::lock_guard lock(progressMu_);
    // The JoinThreads call above left this true, and the new progress thread would stop at its
    // first look.
    progressEnd_ = false;
  }
  progress_ = std::thread([this] { ProgressThread(); });
}

void TestMainDialog::ProgressThread() {
  int position = 0;
  std::unique_lock lock(progressMu_);
  while (true) {
    view_.SetProgress(position);
    if (running_.load() == 0 || progressEnd_) break;
    // JoinThreads can cut this wait short; otherwise an emptied running_ is noticed after at most
    // one step of 1500 ms.
    progressWake_.wait_for(lock, std::chrono::milliseconds(kProgressStepMs),
                           [this] { return progressEnd_ || running_.load() == 0; });
    // The bar goes 0, 5 and so on to 95, then 100, and starts again at 0.
    position = position < kProgressLastStep ? position + kProgressStep : 0;
  }
  view_.SetProgress(kProgressFull);
}

// Blocks until every worker has returned, without asking them to stop, and does nothing harmful
// when no run was started. The end flag is set under the mutex so that the progress thread cannot
// miss it between its test and its wait.
void TestMainDialog::JoinThreads() {
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  {
    std::lock_guard lock(progressMu_);
    progressEnd_ = true;
  }
  progressWake_.notify_all();
  if (progress_.joinable()) progress_.join();
}

void TestMainDialog::OnStop() { stop_.store(true); }

void TestMainDialog::OnRunFinished() {
  // the message may come before the last worker's thread has returned
  JoinThreads();
  view_.SetButtonsEnabled(true);
  endLine_ = TimeLine("Ending Time");
  // A stopped run gets no overall picture, since its results are incomplete.
  if (!stop_.load()) {
    bool allPassed = true;
    // Ports without a worker count as passed, because ClearPortDisplay set their result to 0 at
    // Start.
    for (const TestPortRecord& record : records_) allPassed = allPassed && record.result == 0;
    view_.ShowOverallPicture(allPassed ? kPictureAllPassed : kPictureSomeFailed);
  }
  const uint8_t count = layer_.EnumerateDevices(transportMode_);
  view_.SetDeviceCountText(FormatText("%d devices are done.", {count}));
  if (layer_.NtFamily()) layer_.CloseDeviceHandles(kAllSlots);
  if (refreshAfterRun_) {
    refreshAfterRun_ = false;
    RefreshAfterChange();
    // RefreshPortsAfterChange enumerates again and leaves its handles open for its caller to
    // close.
    layer_.CloseDeviceHandles(kAllSlots);
  }
  if (autoShowReport_) view_.ShowTestReport();
}

bool TestMainDialog::NodeChangesCount() const {
  const int systemClass = layer_.SystemClass();
  return systemClass != kClass98 && systemClass != kClassMe;
}

void TestMainDialog::RefreshAfterChange() {
  RefreshDeviceCount();
  if (!setup_.flags.cob) RefreshPortsAfterChange();
  testAll_ = false;
}

void TestMainDialog::OnDeviceChange(uint32_t event) {
  const bool refresh = filter_.Filter(event, NodeChangesCount());
  if (Running()) {
    // The workers hold the table's handles: a change only counts until the run has ended.
    refreshAfterRun_ = refreshAfterRun_ || refresh;
    return;
  }
  if (refresh) RefreshAfterChange();
  layer_.CloseDeviceHandles(kAllSlots);
  view_.FocusStart();
}

// Matches the disks now present with the last results by the tag read from each disk. A port whose
// disk is gone loses its text, picture and result; a failed one still present has its LED lit
// again.
void TestMainDialog::RefreshPortsAfterChange() {
  layer_.EnumerateDevices(transportMode_);
  std::array<std::optional<uint8_t>, kDeviceSlots> tags{};
  for (size_t slot = 0; slot < kDeviceSlots; ++slot) {
    DeviceHandle handle = layer_.GetPortHandle(static_cast<uint8_t>(slot));
    auto link = layer_.Link(handle);
    if (!link) continue;
    uint8_t tag = 0;
    // A failed read counts as tag 0, whereas a slot without a link stays empty and matches no
    // port.
    tags[slot] = CmdReadDeviceTag(*link, &tag) ? tag : 0;
  }
  for (size_t p = 0; p < kPortCount; ++p) {
    // The tag joins the port index and the outcome: port 3 after a failure looks for 2 |
    // kTagFailed. If two disks carry the same tag, the lower slot is taken.
    const uint8_t expected = static_cast<uint8_t>(p | (records_[p].result != 0 ? kTagFailed : kTagPassed));
    std::optional<size_t> found;
    for (size_t slot = 0; slot < kDeviceSlots && !found; ++slot) {
      if (tags[slot] == expected) found = slot;
    }
    if (!found) {
      view_.SetStatusText(static_cast<uint8_t>(p), std::string());
      view_.ShowPicture(static_cast<uint8_t>(p), kNoPicture);
      view_.ShowOverallPicture(kNoPicture);
      records_[p].result = 0;
    } else if (records_[p].result != 0) {
      if (auto link = layer_.Link(layer_.Table().handles[*found])) CmdSetLed(*link, true);
    }
  }
  view_.SetProgress(0);
}

void TestMainDialog::OnTestAll() {
  testAll_ = !testAll_;
  const uint8_t count = layer_.EnumerateDevices(transportMode_);
  if (count == 0) {
    // Resetting the toggle makes the next press switch the LEDs on once disks are there.
    testAll_ = false;
    return;
  }
  for (size_t slot = 0; slot < kDeviceSlots; ++slot) {
    if (auto link = layer_.Link(layer_.GetPortHandle(static_cast<uint8_t>(slot)))) CmdSetLed(*link, testAll_);
  }
  layer_.CloseDeviceHandles(kAllSlots);
}

bool TestMainDialog::OnQuit() {
  if (Running()) {
    view_.ShowWarning(kQuitRefusedText);
    return false;
  }
  return true;
}

std::string TestMainDialog::TestResultText() const {
  std::string text = startLine_;
  for (const std::string& note : assignment_.notes) text += note + "\r\n";
  for (const std::string& log : logs_) {
    if (!log.empty()) text += "\r\n" + log;
  }
  text += "\r\n" + endLine_;
  return text;
}

std::string TestMainDialog::TestReportText() const {
  std::string text;
  for (size_t p = 0; p < kPortCount; ++p) {
    if (logs_[p].empty()) continue;
    if (records_[p].result != 0) text += "\r\nDevice Error";
    for (size_t bank = 0; bank < kReportBanks && bank < records_[p].goodBlocks.size(); ++bank) {
      const uint16_t good = records_[p].goodBlocks[bank];
      const uint16_t bad = records_[p].badBlocks[bank];
      if (good + bad == 0) continue;
      // Banks are shown from 1: index 0 with 1000 good and 24 bad blocks reads "Bank 1 : Good
      // Block 1000, Bad Block 24".
      text += FormatText("Bank %d : Good Block %d, Bad Block %d\r\n", {bank + 1, good, bad});
    }
    text += "\r\n";
  }
  return text;
}

}  // namespace zql::mptest
