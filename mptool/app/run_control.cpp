/*
 * Carries a run from the window's Start to its end: it scans the disks, ties table slots to port
 * records, starts a worker for each chosen record, then joins the threads, gathers the results,
 * has the logs written and answers the handler. Init comes first, then Start, and EndOfRun must
 * follow before another Start is taken. Window and workers share the port records, the running
 * mask and the stop request. Records are indexed by table slot but the window's boxes by socket,
 * and the two numbers can differ.
 */
#include "mptool/app/run_control.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "drive/block_scans.h"
#include "drive/chip_commands.h"
#include "drive/drive_objects.h"
#include "drive/usb_disk_table.h"
#include "mptool/config_file.h"
#include "mptool/handler_link.h"
#include "mptool/port/cis_programming.h"
#include "mptool/app/program_settings.h"
#include "platform/storage.h"
#include "platform/usb_topology.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace {

// A status byte carries a result in its top two bits and a record number in the low six: 0x83 is
// record 3 failed, 0x43 is record 3 passed.
constexpr uint8_t kStatusFailedMark = 0x80;
constexpr uint8_t kStatusPassedMark = 0x40;
constexpr uint8_t kStatusPortMask = 0x3F;
constexpr size_t kFlashTextMax = 200;

std::string TimeOfDayText(const char* format) {
  platform::LocalTime t = platform::GetClock().Now();
  return FormatText(format, {t.hour, t.minute, t.second});
}

// The day file's per-port counters go into the brand record of each port's disk; the counters
// change only at window start and at Start (the daily roll-over), so they are handed over then.
void PublishPortCounters(const RunCounters& counters, SerialCounter& serials) {
  for (size_t port = 0; port < counters.portCounters.size(); ++port) {
    serials.SetPortCounter(static_cast<uint8_t>(port), static_cast<uint16_t>(counters.portCounters[port]));
  }
}

// The disks of the table that port alignment placed in no socket, named with their port paths.
std::vector<std::string> OffSocketDisks(const drive::UsbDiskTable& table) {
  std::vector<std::string> out;
  for (size_t n = 0; n < drive::kDiskSlots; ++n) {
    const drive::UsbDiskSlot& slot = table.slots[n];
    if (slot.handle == drive::kFreeSlotHandle || slot.port != drive::kNoSocket) continue;
    // Bit 0 stands for A, so a mask of 0x8 gives D. An empty mask gives a number past the letters,
    // and the disk is then named "?" with no port path.
    const int bit = std::countr_zero(slot.driveMask);
    const char letter = bit < 26 ? static_cast<char>('A' + bit) : '?';
    std::string path;
    if (bit < 26) {
      if (auto at = platform::UsbTopology().PortOfDriveLetter(letter)) path = platform::ChildPortPath(at->hubName, at->port);
    }
    out.push_back(OffSocketText(letter, path));
  }
  return out;
}

}  // namespace

// ---- Arithmetic ----

uint16_t RunRecords(const std::array<std::optional<uint32_t>, kMaxRunPorts>& sockets, int disksUnderTest) {
  const int sites = std::min(disksUnderTest, kMaxRunPorts);
  uint16_t mask = 0;
  for (size_t n = 0; n < sockets.size(); ++n) {
    // The number under test is a limit on socket numbers, not a count of disks. With records 0, 1
    // and 2 in sockets 0, 2 and 5 and three under test, records 0 and 1 are chosen and the mask is
    // 3. The signed 64-bit comparison keeps a large socket number from turning negative.
    if (sockets[n] && static_cast<int64_t>(*sockets[n]) < sites) mask |= static_cast<uint16_t>(1u << n);
  }
  return mask;
}

// Skips blanks, takes one sign, then reads digits up to the first other character: " 12x" gives
// 12, "-3" gives -3, and a text without digits gives 0, which BeginStart refuses.
int ParseDutText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // The digit loop stops once the value reaches a million, so the largest result is 9999999 and
  // the cast to int cannot overflow.
  int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v < 1000000) v = v * 10 + (text[i++] - '0');
  return static_cast<int>(negative ? -v : v);
}

// Landing exactly on the full mark is still shown; only a step past it wraps to 0.
int ProgressStep(int position) {
  int next = position + kProgressStep;
  return next > kProgressFull ? 0 : next;
}

// A stop outweighs the results: a stopped run shows the stop picture even if every record passed.
int EndOfRunPicture(bool stopped, bool allRecordsPassed) {
  if (stopped) return kStopBitmap;
  return allRecordsPassed ? kOkBitmap : kFailWordBitmap;
}

int IdlePicture(uint8_t id26) { return id26 == kId26NotSet ? kNoBitmap : kId26Bitmap; }

// The counter holds the runs still to do, the one just ended included. From 3, the first end
// leaves 2 and the second leaves 1, both asking for another run; the third reaches 0, reloads the
// counter from testerLoopTest and ends the series. A counter of 0 means no looping, and a stop
// leaves the counter as it is.
bool LoopTestNextRun(bool stopped, uint32_t& loopCounter, uint32_t testerLoopTest) {
  if (stopped || loopCounter == 0) return false;
  --loopCounter;
  if (loopCounter != 0) return true;
  loopCounter = testerLoopTest;
  return false;
}

// Ticks 1500 to 4250 give 2.750, padded to eight characters. An end before the start counts as
// zero, since the unsigned difference would wrap to a huge time.
std::string RunTimeText(uint64_t startTickMs, uint64_t endTickMs) {
  const double seconds = endTickMs >= startTickMs ? static_cast<double>(endTickMs - startTickMs) / 1000.0 : 0.0;
  return FormatText("%8.3f", {seconds});
}

// ---- RunController ----

RunController::RunController(RunView& view, RunWorkers workers, drive::ScsiSender& sender)
    : view_(view), workers_(std::move(workers)), ports_(sender), disks_(std::make_unique<drive::UsbDisks>(sender)) {
  SetUpPortRecords(ports_, nullptr);
}

RunController::~RunController() {
  // The threads hold pointers to records of this object, so they must have ended before its
  // members are destroyed.
  if (!threads_.empty()) {
    Ports().stop.request_stop();
    JoinWorkers();
  }
}

// Until the serial counter has started, the number from the settings stands in for it.
uint32_t RunController::CurrentSerialNumber() const {
  return serials_.Started() ? serials_.Current() : Settings().SN;
}

// The settings must be loaded before this call: the number under test, the first serial number and
// the loop count are taken from them here. Counters and run state start afresh, so it must not be
// called during a run.
void RunController::Init(const RunSetup& setup) {
  setup_ = setup;
  disks_->Init();
  static_assert(std::is_same_v<SocketPaths, drive::SocketPorts>);
  disks_->NameSockets(setup_.sockets);
  counters_ = RunCounters{};
  if (setup_.logPlace.logFolder && Settings().SummaryReport != 0) {
    counters_.summaryNumber = FindSummaryNumber(*setup_.logPlace.logFolder, platform::GetClock().Now());
  }
  disksUnderTest_ = Settings().disksUnderTest;
  serials_.SetConfigFile(setup_.configFile);
  serials_.Reset(Settings().SN);
  serials_.ClearRunTexts();
  loopCounter_ = LoadedValues().loopCounter;
  running_ = false;
  runHappened_ = false;
  startTick_ = endTick_ = 0;
  view_.ShowCounters(UpdateRunCounters(true, counters_, setup_.logPlace));
  PublishPortCounters(counters_, serials_);
}

int RunController::Rescan() {
  // Handed over before each scan, because the configuration dialog may have changed the settings
  // since the last one.
  disks_->SetSettings({Settings().EnableUSBPortAlignment != 0, Settings().VENDOR_NAME});
  TakeSummary(disks_->Rescan());
  return deviceCount_;
}

// The scan packs its counts into one word: disks in bits 0 to 7, testers in bits 8 to 11, sensor
// kits in bits 12 to 15. For example 0x1204 means 4 disks, 2 testers and 1 sensor kit.
void RunController::TakeSummary(uint32_t summary) {
  deviceCount_ = static_cast<int>(summary & 0xFF);
  testerCount_ = static_cast<int>((summary >> 8) & 0xF);
  sensorKitCount_ = static_cast<int>((summary >> 12) & 0xF);
}

void RunController::SetLateDiskTimes(std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  disks_->SetLateDiskTimes(grace, limit);
}

bool RunController::TesterIdsRepeated() const { return disks_->Table().testerDuplicate; }
bool RunController::SensorKitIdsRepeated() const { return disks_->Table().sensorKitDuplicate; }

void RunController::MapSlotsToPorts() {
  const drive::UsbDiskTable& table = disks_->Table();
  for (int n = 0; n < kPortBoxCount; ++n) {
    const drive::UsbDiskSlot& slot = table.slots[static_cast<size_t>(n)];
    if (slot.handle == drive::kFreeSlotHandle) continue;
    // The record is found by slot number n, while the text below goes to the box of the socket,
    // slot.port.
    LinkPortRecord(Ports().records[static_cast<size_t>(n)], slot.handle, slot.port);
    view_.SetPortBoxText(slot.port, PortBoxDiskText(slot.driveMask, slot.chipCode));
  }
  ShowUnopenedDisks();
}

// Works in three steps: collect the letters and boxes the table already accounts for, ask why the
// other present drives did not open, then put the answers into boxes without a disk. Call it after
// the disks' own texts are shown.
void RunController::ShowUnopenedDisks() {
  const drive::UsbDiskTable& table = disks_->Table();
  uint32_t filedLetters = 0;
  uint32_t diskBoxes = 0;
  for (size_t n = 0; n < drive::kTableSlots; ++n) {
    const drive::UsbDiskSlot& slot = table.slots[n];
    if (slot.handle == drive::kFreeSlotHandle) continue;
    filedLetters |= slot.driveMask;
    // The range check comes before the shift, as shifting a 32-bit value by 32 or more is
    // undefined and a disk may have no socket.
    if (n < drive::kDiskSlots && slot.port < static_cast<uint32_t>(kPortBoxCount)) diskBoxes |= 1u << slot.port;
  }
  unopened_.clear();
  if (table.driveLetterMode) {
    // A disk the user may not open would otherwise leave its port empty without a word.
    platform::StorageService& storage = platform::Storage();
    const uint32_t present = storage.LogicalDrives();
    for (char letter = 'B'; letter <= 'Z'; ++letter) {
      const uint32_t bit = 1u << (letter - 'A');
      // Only a drive that is present and held by no table slot is asked about; an empty reason
      // leaves it out of the list.
      if ((present & bit) == 0 || (filedLetters & bit) != 0) continue;
      std::string why = storage.OpenFailure(letter);
      if (!why.empty()) unopened_.push_back(std::move(why));
    }
  }
  for (int n = 0; n < kPortBoxCount; ++n) {
    // A box that showed a reason last time is emptied, unless a disk has taken it since; then the
    // disk's text stays.
    if ((unopenedBoxes_ >> n & 1u) != 0 && (diskBoxes >> n & 1u) == 0) view_.SetPortBoxText(static_cast<uint32_t>(n), "");
  }
  unopenedBoxes_ = 0;
  size_t next = 0;
  // Reasons fill the free boxes from the lowest up: with disks in boxes 0 and 2, two reasons go to
  // boxes 1 and 3 and unopenedBoxes_ becomes 0xA. Reasons that find no free box stay in unopened_,
  // where ReportUnopenedDisks still names them.
  for (int n = 0; n < kPortBoxCount && next < unopened_.size(); ++n) {
    if ((diskBoxes >> n & 1u) != 0) continue;
    view_.SetPortBoxText(static_cast<uint32_t>(n), unopened_[next++]);
    unopenedBoxes_ |= 1u << n;
  }
}

void RunController::ReportUnopenedDisks() {
  if (unopened_.empty()) return;
  std::string text;
  for (const std::string& why : unopened_) text += (text.empty() ? "" : "\n") + why;
  view_.ShowNotice(text);
}

bool RunController::HandlerLineOpen() const { return setup_.handler && setup_.handler->line.IsOpen(); }

std::string RunController::HandlerSiteMask() const {
  // Without a handler the mask of a fresh link state is used, so callers need no case of their
  // own.
  return setup_.handler ? setup_.handler->state.SiteMask() : HandlerLinkState().SiteMask();
}

// Answers a handler whose run will not take place, with every site failed as not recognised. The
// result is the text sent, or empty when no line is open, which tells the caller that there is
// nothing to show.
std::string RunController::AnswerHandlerAtOnce(int disksUnderTest) {
  if (!HandlerLineOpen()) return {};
  std::array<SiteOutcome, kHandlerSites> none{};
  none.fill({false, settings::rc::kNotRecognized});
  std::string text = EndOfTestReply(none, disksUnderTest, HandlerSiteMask());
  setup_.handler->line.Write(text);
  return text;
}

// The order is fixed: BeginStart keeps the request and the number under test, the scan fills the
// disk table, and FinishStart reads both. A false result means that no worker was started and no
// EndOfRun is due.
bool RunController::Start(const StartRequest& request) {
  if (!BeginStart(request)) return false;
  ScanForStart();
  return FinishStart();
}

bool RunController::BeginStart(const StartRequest& request) {
  // running_ stays set until EndOfRun has finished, so a Start between the last worker's end and
  // the closing work is refused too.
  if (running_) return false;
  startRequest_ = request;
  const int duts = ParseDutText(request.dutText);
  if (duts < 1 || duts > kMaxRunPorts) {
    // Below 1 no worker would start, so none would ever end the run; above the sockets the
    // number is no station's (a negative one cut to a byte, say). Either is refused before
    // anything changes or is written back, and a handler waiting for the run's end gets its
    // reply (every site "FF").
    AnswerHandlerAtOnce(0);
    const std::string notice = FormatText(kNoDutsNotice, {duts});
    view_.SetStatus(notice, kKeepColour);
    view_.ShowNotice(notice);
    return false;
  }
  view_.SetStatus("DISK preformat Processing", kKeepColour);
  startTick_ = platform::GetClock().TickMs();
  endTick_ = 0;

  disksUnderTest_ = duts;
  WriteDisksUnderTest(setup_.configFile, disksUnderTest_);
  EditSettings().disksUnderTest = static_cast<uint8_t>(std::clamp(disksUnderTest_, 0, 255));

  return true;
}

// A disk still opening when the others have answered keeps its socket, and its worker waits for
// it: the run does not wait for the slowest disk before any worker starts.
void RunController::ScanForStart() {
  disks_->SetSettings({Settings().EnableUSBPortAlignment != 0, Settings().VENDOR_NAME});
  TakeSummary(disks_->RescanLeavingLateDisks());
}

bool RunController::FinishStart() {
  const StartRequest& request = startRequest_;
  if (deviceCount_ == 0) {
    // No worker will run, so EndOfRun will not answer the handler; the reply has to go out here.
    const std::string reply = AnswerHandlerAtOnce(disksUnderTest_);
    if (!reply.empty()) view_.SetStatus(reply, kKeepColour);
    return false;
  }
  // The rescan opened the handles anew: the records follow their slots again. A slot waiting for
  // a late disk is in the run from its start, so that the run cannot end before that disk's
  // worker has; the worker takes the handle once the disk has answered.
  const drive::UsbDiskTable& table = disks_->Table();
  const uint32_t lateSlots = disks_->LateSlots();
  // With port alignment the enumeration order of the records says nothing about their sockets:
  // the disks under test are chosen by socket.
  std::array<std::optional<uint32_t>, kMaxRunPorts> sockets{};
  for (int n = 0; n < kPortBoxCount; ++n) {
    const drive::UsbDiskSlot& slot = table.slots[static_cast<size_t>(n)];
    PortRecord& rec = Ports().records[static_cast<size_t>(n)];
    if (slot.handle != drive::kFreeSlotHandle) {
      LinkPortRecord(rec, slot.handle, slot.port);
    } else if (lateSlots >> n & 1u) {
      LinkPortRecord(rec, kNoPortHandle, slot.port);
    } else {
      rec.handle = kNoPortHandle;
      // The socket entry of this record stays empty, which keeps RunRecords from choosing it.
      continue;
    }
    if (static_cast<size_t>(n) < sockets.size()) sockets[static_cast<size_t>(n)] = rec.displayPort;
  }
  const uint16_t runRecords = RunRecords(sockets, disksUnderTest_);
  if (runRecords == 0) {
    const std::string reply = AnswerHandlerAtOnce(disksUnderTest_);
    if (!reply.empty()) view_.SetStatus(reply, kKeepColour);
    return false;
  }

  view_.ShowCounters(UpdateRunCounters(false, counters_, setup_.logPlace));
  PublishPortCounters(counters_, serials_);
  running_ = true;
  // A stop request cannot be withdrawn once made, so each run needs a new one; with the last
  // run's, the workers would start already stopped.
  NewRunStop(Ports());
  runSettings_ = CopyLoadedSettings();
  for (PortRecord& rec : Ports().records) {
    rec.serials = &serials_;
    // All records point to the one copy in runSettings_, so it must stay unchanged until the
    // workers are joined. Edits to the program's settings do not reach a run under way.
    rec.settings = &runSettings_;
  }
  view_.EnableRunControls(false);
  // Comes before the handler's texts below, which it would otherwise wipe from the boxes.
  ResetPortBoxes();

  if (HandlerLineOpen()) {
    // The mask speaks of sockets, as the boxes do.
    const std::string mask = HandlerSiteMask();
    for (int n = 0; n < kPortBoxCount; ++n) {
      const PortRecord& rec = Ports().records[static_cast<size_t>(n)];
      if (sockets[static_cast<size_t>(n)] && rec.displayPort < static_cast<uint32_t>(kPortBoxCount) &&
          SiteSelected(mask, rec.displayPort)) {
        view_.SetPortBoxText(rec.displayPort, "Handler Seen");
      }
    }
  }
  startTimeText_ = TimeOfDayText("Starting Time: %02d:%02d:%02d\r\n");

  // Cleared before any worker starts, so that the first and last serial in the summary belong to
  // this run alone.
  serials_.ClearRunTexts();
  Ports().run = MakePortRunValues(runSettings_.values, CurrentSettingFiles().programFolder, setup_.testerAddress,
                                  setup_.settingMode);
  Ports().run.settingFile = CurrentSettingFiles().settingFile;
  // Workers on several ports may hand their engine fields back at the same time; this function
  // takes the settings lock for each.
  Ports().run.storeEngineFields = StoreEngineFields;
  Ports().run.detailedLog = request.debug;
  Ports().run.formatRunner = formatRunner_;
  Ports().run.disks = disks_.get();
  // Kept apart from runningMask, which is empty by the time CollectResults needs to know which
  // records ran.
  runRecords_ = runRecords;
  // These two are taken from the table now, so the results describe the disks as they were when
  // the run started.
  runUnrecognisedSockets_ = disks_->Table().unrecognisedPorts;
  runOffSocket_ = OffSocketDisks(disks_->Table());
  lastWorkers_ = std::popcount(runRecords);
  const auto& worker = request.checkDeviceSetting ? workers_.checkOnly : workers_.produce;
  // The whole mask is set before the first worker runs, so that no worker can see it empty early.
  Ports().runningMask.store(runRecords);
  for (int i = 0; i < kPortBoxCount; ++i) {
    if ((runRecords >> i & 1u) == 0) continue;
    PortRecord* rec = &Ports().records[static_cast<size_t>(i)];
    if (worker) {
      // The function and the record pointer are captured by value, because the thread outlives
      // this loop and the names it uses.
      threads_.emplace_back([worker, rec] { worker(*rec); });
    } else {
      // With no worker function installed the port is finished at once, so the run can still reach
      // its end.
      FinishPortThread(Ports(), i);
    }
  }
  for (auto& flag : Ports().flags) flag.store(0xFF);
  view_.StartProgress();
  runHappened_ = true;
  return true;
}

// Only raises the request and returns at once. The workers leave in their own time, and the run
// still closes through EndOfRun.
void RunController::Stop() { Ports().stop.request_stop(); }

void RunController::JoinWorkers() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // An empty list is how the destructor and Shutdown know that nothing is left to join.
  threads_.clear();
}

// Reads the records' plain fields without a lock, so the workers must have been joined before.
RunResults RunController::CollectResults() const {
  RunResults run;
  const PortStation& ports = Ports();
  for (size_t i = 0; i < kRunPorts; ++i) {
    const PortRecord& rec = ports.records[i];
    run.ports[i].result = static_cast<settings::ResultCode>(rec.result);
    run.ports[i].badBlocks = rec.badBlocks;
    run.ports[i].summaryLine = rec.summaryLine;
    // Only the records that ran have a socket: a disk left out of the run was not tested and must
    // not count as a pass.
    if (runRecords_ >> i & 1u) run.ports[i].socket = rec.displayPort;
    run.portFlags[i] = ports.flags[i].load();
  }
  run.unrecognisedSockets = runUnrecognisedSockets_;
  run.offSocketDisks = runOffSocket_;
  // The request stays readable until the next Start replaces it, so a stop made late in the run is
  // still seen here.
  run.stopped = ports.stop.stop_requested();
  run.serialPortOpen = HandlerLineOpen();
  run.disksUnderTest = static_cast<uint32_t>(std::max(0, disksUnderTest_));
  run.siteMask = HandlerSiteMask();
  return run;
}

// Closes a run in a fixed order: join, gather, log and reply, show the outcome, free the controls,
// and only then plan the next loop run.
void RunController::EndOfRun() {
  // Joining first makes everything the workers wrote to their records visible to this thread.
  JoinWorkers();
  const settings::MpSettings& s = Settings();
  WriteCurrentSerial(setup_.configFile, CurrentSerialNumber());
  endTimeText_ = TimeOfDayText("Ending Time: %02d:%02d:%02d\r\n");

  const RunResults run = CollectResults();
  // Also where no defect log is kept: a disk that was plugged in and not run must not go unseen.
  for (const std::string& disk : run.offSocketDisks) ProgramLogLine(disk);
  const std::array<RunSite, kRunPorts> sites = RunSites(run);
  bool allPassed = true;
  // Goes over the records left out of the run as well; they do not spoil the verdict because
  // ResetPortBoxes set their result to 0.
  for (size_t i = 0; i < kRunPorts; ++i) allPassed = allPassed && Ports().records[i].result == 0;
  // An empty or unrecognised site of the run fails it too, as the handler and the counters see it.
  for (const RunSite& site : sites) allPassed = allPassed && !(site.counted && site.outcome.result != settings::rc::kOk);
  if (s.soundOn == 1) view_.PlayEndSound(allPassed);

  view_.SetStatus("Loging ...", kKeepColour);
  RunLogSettings logSettings;
  logSettings.LogMode = s.LogMode;
  logSettings.SummaryReport = s.SummaryReport;
  logSettings.TESTER_LOOP_TEST = s.TESTER_LOOP_TEST;
  logSettings.loopCounter = loopCounter_;
  logSettings.VID = s.VID;
  logSettings.PID = s.PID;
  logSettings.FW_VERSION = s.FW_VERSION;
  logSettings.flashText =
      settings::ReadIniString("FEATURE_SETTING", "FLASH", static_cast<int>(kFlashTextMax), setup_.settingFile, false);
  logSettings.flashSizePerChipMB = LoadedValues().flash.sizePerChipMB;

  SummaryHeader header;
  header.settingFile = setup_.settingFile.string();
  header.commandLine = setup_.commandLine;
  if (setup_.handler) header.batch = setup_.handler->state.Batch();
  header.windowStart = setup_.windowStart;
  header.firstSerial = serials_.FirstRunText();
  header.lastSerial = serials_.LastRunText();
  header.offSocketDisks = run.offSocketDisks;

  // Handed to WriteRunEndRecords, which sends the handler's answer through it. It holds local
  // variables by reference, so it must not be kept after this function returns. The text is shown
  // as the status even when there is no handler.
  auto reply = [&] {
    static_assert(kHandlerSites == kRunPorts);
    std::array<SiteOutcome, kHandlerSites> outcomes{};
    for (size_t i = 0; i < kHandlerSites; ++i) outcomes[i] = sites[i].outcome;
    std::string text = EndOfTestReply(outcomes, disksUnderTest_, run.siteMask);
    if (setup_.handler) setup_.handler->line.Write(text);
    view_.SetStatus(text, kKeepColour);
  };
  WriteRunEndRecords(run, logSettings, header, counters_, setup_.logPlace, reply);

  view_.SetStatus(FormatText("Process Done (SN=%s)", {header.lastSerial}), kKeepColour);
  view_.PumpMessages();
  // In setting mode 2 the end tick keeps the 0 from BeginStart, so no run time is shown and
  // ClockBackToTime is true at once.
  if (setup_.settingMode != 2) {
    endTick_ = platform::GetClock().TickMs();
    view_.ShowRunTime(RunTimeText(startTick_, endTick_));
  }

  view_.ShowRunPicture(EndOfRunPicture(run.stopped, allPassed));
  view_.EnableRunControls(true);
  // Must be cleared before the next run is scheduled, since BeginStart refuses while it is set.
  running_ = false;
  view_.ShowCounters(UpdateRunCounters(false, counters_, setup_.logPlace));

  if (LoopTestNextRun(run.stopped, loopCounter_, s.TESTER_LOOP_TEST)) view_.ScheduleStart(kLoopStartDelayMs);
}

void RunController::ResetPortBoxes() {
  for (int n = 0; n < kPortBoxCount; ++n) {
    PortRecord& rec = Ports().records[static_cast<size_t>(n)];
    rec.result = 0;
    ClearPortLog(rec);
    // A record left out of this run must not bring its last run's line into the defect log.
    rec.summaryLine.clear();
    rec.badBlocks = 0;
  }
  view_.ResetPortBoxes();
  // The view has just cleared its boxes, the ones with reasons included, so ShowUnopenedDisks has
  // nothing of its own left to empty.
  unopenedBoxes_ = 0;
}

// Returns true when the event led to a new look at the disks, and false when a run is active or
// the filter dropped it.
bool RunController::OnDeviceChange(uint32_t event) {
  // Also between the last worker's end and the end-of-run message: the records are still the run's.
  if (Ports().runningMask.load() != 0 || running_) return false;
  const bool letterMode = disks_->Table().driveLetterMode;
  if (!filter_.Filter(event, letterMode)) return false;

  uint32_t removed = 0;
  uint32_t added = 0;
  if (letterMode) {
    disks_->SetSettings({Settings().EnableUSBPortAlignment != 0, Settings().VENDOR_NAME});
    // A disk slow to open does not hold the boxes of those plugged with it: they are shown first,
    // and it takes the box it keeps once it answers.
    TakeSummary(disks_->OnDriveLettersChanged(&removed, &added, 0, true));
  } else {
    Rescan();
  }
  ShowDeviceChange(letterMode, removed, added);
  while (letterMode && disks_->LateSlots() != 0) {
    uint32_t filed = 0;
    const uint32_t settled = disks_->AwaitLateDisks(&filed);
    // Nothing settled means that another pass would not help; without this exit the loop could
    // spin while late slots remain.
    if (settled == 0) break;
    TakeSummary(disks_->Summary());
    // A late slot that settled without a disk is shown as removed: settled 0x6 with filed 0x2
    // gives removed 0x4 and added 0x2.
    ShowDeviceChange(letterMode, settled & ~filed, filed);
  }
  return true;
}

// Brings records and boxes in line with the table in one of three ways: by the disks' status bytes
// outside drive-letter mode, by going over every slot with port alignment, or by the removed and
// added bits alone. Only the last way uses those two masks.
void RunController::ShowDeviceChange(bool letterMode, uint32_t removed, uint32_t added) {
  view_.EnableStart(deviceCount_ > 0);
  view_.SetStatus(FormatText("%d devices", {deviceCount_}), kKeepColour);

  const drive::UsbDiskTable& table = disks_->Table();
  auto clearPort = [&](PortRecord& rec) {
    view_.SetPortBoxText(rec.displayPort, "");
    view_.ClearPortPicture(rec.displayPort);
    view_.ShowRunPicture(kNoBitmap);
  };
  if (!letterMode) {
    // Outside drive-letter mode the slots are renumbered; each record finds its disk again by the
    // status byte its last run left on it.
    Rescan();
    std::vector<std::pair<uint32_t, uint8_t>> marks;
    for (int n = 0; n < kPortBoxCount; ++n) {
      uint32_t handle = table.slots[static_cast<size_t>(n)].handle;
      uint8_t status = 0;
      if (handle != drive::kFreeSlotHandle && drive::ReadDeviceStatusByte(disks_->Link(handle), &status)) {
        marks.emplace_back(handle, status);
      }
    }
    for (int n = 0; n < kPortBoxCount; ++n) {
      PortRecord& rec = Ports().records[static_cast<size_t>(n)];
      auto found = std::find_if(marks.begin(), marks.end(), [n](const auto& m) {
        // Exactly one of the two marks must be set. On record 3, 0x43 and 0x83 match, while 0x03
        // (no result) and 0xC3 (both marks) do not.
        return (m.second & kStatusPortMask) == n && (m.second & (kStatusFailedMark | kStatusPassedMark)) != 0 &&
               (m.second & (kStatusFailedMark | kStatusPassedMark)) != (kStatusFailedMark | kStatusPassedMark);
      });
      if (found == marks.end()) {
        clearPort(rec);
        rec.result = 0;
      } else if (found->second & kStatusFailedMark) {
        // A failed disk has its lamp lit again so that it can be found in its new place; a passed
        // one keeps its box as it is.
        drive::SetPortLed(disks_->Link(found->first), 1, 255);
      }
      view_.PumpMessages();
    }
    view_.SetProgress(0);
  } else if (Settings().EnableUSBPortAlignment) {
    for (int n = 0; n < kPortBoxCount; ++n) {
      const drive::UsbDiskSlot& slot = table.slots[static_cast<size_t>(n)];
      PortRecord& rec = Ports().records[static_cast<size_t>(n)];
      if (slot.handle != drive::kFreeSlotHandle) {
        // Each occupied slot is linked again, changed or not, because with alignment a disk's box
        // follows from its socket.
        LinkPortRecord(rec, slot.handle, slot.port);
        view_.SetPortBoxText(slot.port, PortBoxDiskText(slot.driveMask, slot.chipCode));
      } else {
        rec.handle = kNoPortHandle;
        clearPort(rec);
      }
      view_.PumpMessages();
    }
  } else {
    for (int n = 0; n < kPortBoxCount; ++n) {
      const uint32_t bit = 1u << n;
      PortRecord& rec = Ports().records[static_cast<size_t>(n)];
      const drive::UsbDiskSlot& slot = table.slots[static_cast<size_t>(n)];
      // Removal is handled before arrival, so a slot with both bits set, one disk swapped for
      // another, ends up linked to the new disk. The bits count table slots, not drive letters.
      if (removed & bit) {
        rec.handle = kNoPortHandle;
        rec.result = 0;
        clearPort(rec);
      }
      if ((added & bit) && slot.handle != drive::kFreeSlotHandle) {
        LinkPortRecord(rec, slot.handle, slot.port);
        rec.result = 0;
        view_.SetPortBoxText(slot.port, PortBoxDiskText(slot.driveMask, slot.chipCode));
      }
      view_.PumpMessages();
    }
  }
  // Comes last, as it needs to know which boxes the disks have left free.
  ShowUnopenedDisks();
}

// A stop request empties the bar at once, even while workers are still leaving; an empty running
// mask fills it. In both cases the second value is false, and otherwise the bar moves on one step.
RunController::ProgressTick RunController::OnProgressTimer(int position) const {
  if (Ports().stop.stop_requested()) return {0, false};
  if (Ports().runningMask.load() == 0) return {kProgressFull, false};
  return {ProgressStep(position), true};
}

bool RunController::ClockBackToTime() const {
  // With DisplayTestingTime at 5 and an end tick of 10000, this turns true from tick 15001. The
  // widening to 64 bits keeps the product from overflowing. An end tick of 0 means no finished run
  // time to hold on display.
  return endTick_ + static_cast<uint64_t>(Settings().DisplayTestingTime) * 1000 < platform::GetClock().TickMs() ||
         endTick_ == 0;
}

void RunController::ToggleLamps() {
  lampOn_ = !lampOn_;
  if (Rescan() == 0) {
    // With no disk found the state falls back to off, so the next call that finds disks lights the
    // lamps.
    lampOn_ = false;
    return;
  }
  const drive::UsbDiskTable& table = disks_->Table();
  for (int n = 0; n < kPortBoxCount; ++n) {
    const drive::UsbDiskSlot& slot = table.slots[static_cast<size_t>(n)];
    PortRecord& rec = Ports().records[static_cast<size_t>(n)];
    // The scan opens the disks anew, so the old handles in the records must be replaced before a
    // lamp command goes out.
    rec.handle = slot.handle == drive::kFreeSlotHandle ? kNoPortHandle : slot.handle;
    rec.chipCode = slot.chipCode;
    // Records without a disk and the two chip codes named here get no lamp command.
    if (rec.handle != kNoPortHandle && rec.chipCode != 0x32 && rec.chipCode != 0x41) {
      drive::SetPortLed(DiskOf(rec), lampOn_ ? 1 : 0, 255);
    }
  }
}

void RunController::ResetCounters() { view_.ShowCounters(ResetRunCounters(counters_, setup_.logPlace)); }

void RunController::StopLateWaits() { disks_->StopLateWaits(); }

// Ends a run still under way before the last counter update, so no worker is active when the
// counters are written. The destructor then finds no threads left.
void RunController::Shutdown() {
  if (!threads_.empty()) {
    Stop();
    JoinWorkers();
  }
  UpdateRunCounters(false, counters_, setup_.logPlace);
}

}  // namespace zql::mptool
