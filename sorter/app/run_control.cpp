/*
 * Finds the disks at the sorting ports, shows them in the window's rows and runs one worker thread
 * per port on those that qualify. A scan thread gathers what it learns of a port in a FoundPort, a
 * private record with recorded row calls, and Post carries it to the window's thread, where
 * ShowFound copies it into records_ and replays the calls. The window's flags settle what may
 * overlap: tableEditing_ puts off a Start, scanning_ a second scan, runActive_ a second run, and
 * EndScan serves what was put off. Initialise comes first, PollRun has to be called repeatedly to
 * end a run, and Shutdown joins the threads before the disk table closes.
 */
#include "sorter/app/run_control.h"

#include <bit>
#include <functional>
#include <memory>
#include <vector>

#include "drive/lba_commands.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text_format.h"
#include "sorter/device_layer.h"
#include "sorter/flash_identify.h"
#include "sorter/flash_list.h"

namespace zql::sorter {

namespace {

// Capacities come in sectors of 512 bytes, so 2048 of them make one megabyte.
constexpr uint32_t kSectorsPerMegabyte = 2048;
// The classes whose device change reads every disk again: 98 and Me. Every other class, the
// fixed class of Linux too, files the letters that came and went.
constexpr int kClass98 = 1;
constexpr int kClassMe = 3;
constexpr int kDowngradeFlash = 2;
constexpr int kHalfPageMode = 2;
constexpr size_t kErrorTextCount = 10;
constexpr const char* kTimingTexts[] = {"* Auto *", " 25ns", " 33ns", " 50ns", " 66ns", "100ns"};

// An index outside 0 to 5 gives an empty text, so a bad value in the settings leaves the brackets
// of the ECC label empty instead of reading past the table.
std::string TimingText(int index) {
  if (index < 0 || static_cast<size_t>(index) >= std::size(kTimingTexts)) return {};
  return kTimingTexts[index];
}

// The low four bits do not matter: 0xA0 and 0xA7 both match, 0xB0 does not.
bool OtherControllerWithResultDialog(uint8_t chip) { return (chip & 0xF0) == 0xA0; }

// A port's row calls made while its disk is looked at off the window's thread, kept in their order
// to be replayed there: the rows show the disk only after its record has taken it.
class DeferredSortingRows : public SortingPortRows {
 public:
  using Call = std::function<void(SortingMainView&)>;
  void SetFlashText(int port, const std::string& text) override {
    // The lambda holds a copy of the text, because the caller's string may be gone by the time the
    // call is replayed.
    Add([port, text](SortingMainView& v) { v.SetFlashText(port, text); });
  }
  void SetImage(int port, int image) override {
    Add([port, image](SortingMainView& v) { v.SetImage(port, image); });
  }
  void SetStatus(int port, const StatusRowLook& look, const std::string& text) override {
    Add([port, look, text](SortingMainView& v) { v.SetStatus(port, look, text); });
  }
  void SetStatusText(int port, const std::string& text) override {
    Add([port, text](SortingMainView& v) { v.SetStatusText(port, text); });
  }
  void SetProgress(int port, int percent, const std::string& text) override {
    Add([port, percent, text](SortingMainView& v) { v.SetProgress(port, percent, text); });
  }
  void Add(Call call) { calls_.push_back(std::move(call)); }
  // Runs the calls in the order they were added, then drops them, so a second replay shows
  // nothing.
  void Replay(SortingMainView& view) {
    for (Call& call : calls_) call(view);
    calls_.clear();
  }

 private:
  std::vector<Call> calls_;
};

}  // namespace

// Belongs to one thread at a time: the scan thread fills it, then hands it over and leaves it
// alone. That is why neither the record nor the rows need a lock.
struct SortingRunControl::FoundPort {
  SortingPortRecord record;
  bool present = false;
  DeferredSortingRows rows;
};

// The tests run from top to bottom and the first match wins. In the 0x9x group the mask 0xF1
// ignores bits 1 to 3 and lets bit 0 decide: 0x94 gives 0x90 and the VK9916 text, 0x95 gives 0x91
// and the VK9915T text. A code that fits no group, 0xB1 among them, is shown as its bare hex
// value.
std::string ControllerModelText(uint8_t c) {
  if ((c & 0xF0) == 0xA0) return FormatText("VK9917 <%02X>", {c});
  if (c == 0xB0) return FormatText("VK9926 <%02X>", {c});
  if ((c & 0xF1) == 0x90) return FormatText("VK9916 <%02X>", {c});
  if ((c & 0xF1) == 0x91) return FormatText("VK9915T <%02X>", {c});
  if ((c & 0xF0) == 0x80) return FormatText("VK9915 <%02X>", {c});
  return FormatText("< IC=%02X >", {c});
}

std::string SortingVersionText(const std::string& customer) {
  return FormatText("%s%s (", {"4", ".010 [2009.04.30]"}) + customer + ")";
}

// The disk table is made before the port run, which is built on it. Each record is given the
// address of its port's string in logs_, so records and logs have to stay in the same object.
SortingRunControl::SortingRunControl(SortingMainView& view, drive::ScsiSender& sender, SortingMainSetup setup)
    : view_(view), sender_(sender), setup_(std::move(setup)) {
  disks_ = std::make_unique<drive::UsbDisks>(sender_);
  run_ = std::make_unique<SortingPortRun>(*disks_, view_, language_);
  for (int p = 0; p < kSortingPorts; ++p) {
    records_[p].port = static_cast<uint8_t>(p);
    records_[p].log = &logs_[p];
  }
}

SortingRunControl::~SortingRunControl() { Shutdown(); }

// The order matters: the language is loaded before the captions and the current setting that use
// it, the setting before the forced flash line and the labels that depend on it, and the scan
// starts last because it takes a copy of these values.
void SortingRunControl::Initialise() {
  for (int p = 0; p < kSortingPorts; ++p) {
    SortingPortRecord& rec = records_[p];
    // Assigning a fresh record wipes the port number and the log pointer too, so both are set
    // again below.
    rec = SortingPortRecord{};
    rec.port = static_cast<uint8_t>(p);
    rec.handle = kNoPortDisk;
    rec.log = &logs_[p];
    view_.ClearPortRow(p);
    view_.ResetStatusRow(p);
  }
  const int windowsClass = platform::GetWindowsClass();
  // When this is false, BeginScan rescans the whole table and refreshes only the device count.
  incremental_ = windowsClass != kClass98 && windowsClass != kClassMe;
  stop_ = std::stop_source{};
  filter_.Reset();

  disks_->Init();
  SortingSettings& s = *setup_.settings;
  language_ = LoadLanguageOfSettingFile(setup_.files.programFolder, setup_.files.SettingFile(),
                                        [this](const std::string& line) { view_.Log(line); });
  LoadMpSettingFile(setup_.files, setup_.build, s, view_);
  view_.SetCaption(dialog155::kStart, FormatText("%s", {language_.Get("BUTTON", "START")}));
  view_.SetCaption(dialog155::kStop, FormatText("%s\n(Ctrl-T)", {language_.Get("BUTTON", "STOP")}));
  view_.SetCaption(dialog155::kSetup, FormatText("%s\n(Ctrl-S)", {language_.Get("BUTTON", "SETUP")}));
  view_.SetCaption(dialog155::kPortAlignment, FormatText("%s", {language_.Get("BUTTON", "PORT_ALIGNMENT")}));
  view_.SetCaption(dialog155::kQuit, FormatText("%s\n(Ctrl-Q)", {language_.Get("BUTTON", "QUIT")}));
  for (size_t i = 0; i < kErrorTextCount; ++i) {
    // The keys count from 1 and the array from 0: Err1 lands in errorTexts_[0], Err10 in
    // errorTexts_[9].
    errorTexts_[i] = language_.Get("ErrorCode", FormatText("Err%d", {i + 1}));
  }
  // The foreign letters are asked by the start-up scan, which opens every letter.
  LoadCurrentSetting(setup_.files.SettingFile(), setup_.files, setup_.build, language_, nullptr, s, view_);
  // A flash index without an entry in the list leaves the line empty. OnSetup replaces the line
  // when the dialog ends with OK.
  forcedFlashLine_ = ReadFlashListEntry(setup_.files.FlashListFile(), s.current.FlashIndex).value_or(std::string());
  ShowSettingLabels();
  view_.SetTitle(FormatText(kSortingTitleFormat, {SortingVersionText(setup_.customer)}));

  ResetPortResults();
  deviceCount_ = 0;
  // Start stays disabled until the scan has posted a count of disks other than 0.
  view_.EnableButtons({.start = true}, false);
  BeginStartupScan();
}

// Has to be called again whenever the current setting changes. Flash type 2 shows the scan level,
// pattern and ECC; other types show the type's name and the timing, and the pattern label is
// emptied so that no earlier text stays there.
void SortingRunControl::ShowSettingLabels() {
  const CurrentSetting& c = setup_.settings->current;
  view_.SetLabel(dialog155::kFlashLabel, FormatText(" %s: %s", {language_.Get("SETTING", "Flash"), c.Flash}));
  const std::string timing = TimingText(c.FlashTimingIndex);
  if (c.FlashTypeIndex == kDowngradeFlash) {
    // The menu texts count from 1, so method index 0 reads ITEM1. The pattern number below is
    // shown one higher than it is stored for the same reason of counting from 1.
    std::string level = language_.Get("MENU_SORTINGLEVEL", FormatText("ITEM%d", {c.SortingMethodIndex + 1}));
    view_.SetLabel(dialog155::kMethodLabel,
                   FormatText(" %s:", {language_.Get("SETTING", "FlashScanLevel")}) + level);
    view_.SetLabel(dialog155::kPatternLabel, FormatText("%d", {c.SortingPatternNumber + 1}));
    std::string ecc = FormatText(" ECC: %s      [%s]", {FormatText("%d-bit ECC", {c.SortingECCIndex}), timing});
    if (c.SortingPageMode == kHalfPageMode) ecc += "\t<HP>";
    view_.SetLabel(dialog155::kEccLabel, ecc);
  } else {
    std::string kind = language_.Get("MENU_FLASHTYPE", FormatText("ITEM%d", {c.FlashTypeIndex + 1}));
    view_.SetLabel(dialog155::kMethodLabel, FormatText(" %s:", {language_.Get("SETTING", "FlashType")}) + kind);
    view_.SetLabel(dialog155::kPatternLabel, std::string());
    view_.SetLabel(dialog155::kEccLabel, FormatText(" [%s]", {timing}));
  }
  view_.SetLabel(dialog155::kVendorLabel, FormatText(" %s: %s", {language_.Get("USB", "USBVendorName"), c.VendorName}));
  view_.SetLabel(dialog155::kProductLabel,
                 FormatText(" %s: %s", {language_.Get("USB", "USBProductName"), c.ProductName}));
  // Shows what stands between the first and second comma: "a,b,c" gives "b". With one comma the
  // rest of the text is taken, and without a comma the label is emptied.
  const size_t comma = c.FlashID.find(',');
  if (comma != std::string::npos) {
    const size_t end = c.FlashID.find(',', comma + 1);
    view_.SetLabel(dialog155::kFlashIdLabel,
                   FormatText(" Flash ID: %s", {c.FlashID.substr(comma + 1, end == std::string::npos ? end : end - comma - 1)}));
  } else {
    view_.SetLabel(dialog155::kFlashIdLabel, std::string());
  }
}

// OnStart passes over ports whose result is not 0, so clearing the results makes their disks
// eligible for another run.
void SortingRunControl::ResetPortResults() {
  for (SortingPortRecord& rec : records_) rec.result = 0;
}

// Writes to the FoundPort alone and never to records_ or the view, which lets the scan thread call
// it. A free slot still records the calls that clear its row, so replaying them removes what the
// row showed before.
bool SortingRunControl::FillPort(int port, bool leadingBlank, FoundPort& found) const {
  SortingPortRecord& rec = found.record;
  rec.port = static_cast<uint8_t>(port);
  const uint32_t handle = disks_->PortHandle(port);
  if (handle == drive::kFreeSlotHandle) {
    rec.handle = kNoPortDisk;
    found.rows.Add([port](SortingMainView& v) {
      v.ClearPortRow(port);
      v.ResetStatusRow(port);
    });
    return found.present = false;
  }
  rec.handle = handle;
  rec.result = 0;
  const uint32_t mask = disks_->SlotDriveMask(port);
  // A disk with several letters is shown under its lowest one: mask 0x28 has bits 3 and 5 set, the
  // count of trailing zeros is 3, and the row reads D. A mask of 0 is tested first, since 'A' + 32
  // would be no letter.
  const char letter = mask != 0 ? static_cast<char>('A' + std::countr_zero(mask)) : '?';
  found.rows.Add([port, text = FormatText(leadingBlank ? " %c:" : "%c:", {std::string(1, letter)})](SortingMainView& v) {
    v.ResetStatusRow(port);
    v.SetLetterText(port, text);
  });
  rec.chipCode = static_cast<uint8_t>(disks_->SlotChipCode(port) & 0xFF);
  found.rows.SetImage(port, kImagePresent);
  return found.present = true;
}

IdentifySettings SortingRunControl::Identify() const {
  IdentifySettings id;
  id.flashList = setup_.files.FlashListFile();
  id.sortingCode = setup_.files.SortingCodeFile();
  id.forceFlashId = setup_.settings->current.ForceFlashID != 0;
  id.flashIndex = setup_.settings->current.FlashIndex;
  return id;
}

// Returns copies, so a scan under way keeps working with the values it began with even if OnSetup
// changes the settings meanwhile.
SortingRunControl::IdentifyJob SortingRunControl::TakeIdentifyJob() const { return {Identify(), forcedFlashLine_}; }

// A disk with another controller gets its model text and an error row, and the function returns
// before a capacity or flash command is sent to it.
void SortingRunControl::IdentifyPort(int capacityTries, const IdentifyJob& job, FoundPort& found) const {
  SortingPortRecord& rec = found.record;
  const int port = rec.port;
  if (rec.chipCode != kOwnChipCode) {
    found.rows.SetFlashText(port, ControllerModelText(rec.chipCode));
    found.rows.SetImage(port, kImageError);
    ShowRowError(found.rows, port, language_.Get("ErrorCode", "Err6"));
    return;
  }
  const drive::DiskLink disk = disks_->Link(rec.handle);
  uint32_t sectors = 0;
  for (int attempt = 0; attempt < capacityTries; ++attempt) {
    // The pause comes before each repeat and not before the first try: three tries wait at most
    // twice, 2000 ms together, and one try does not wait.
    if (attempt != 0) platform::GetClock().SleepMs(kCapacityRetryMs);
    sectors = drive::ReadCapacitySectors(disk);
    if (sectors != 0) break;
  }
  // The flash is identified even when the capacity stayed 0; a missing capacity costs the disk
  // only its formatted message.
  IdentifyFlash(disk, rec, job.id, language_, found.rows);
  if (job.id.forceFlashId) {
    // Comes after the identification so that the forced flash replaces the one found. If the line
    // cannot be parsed or holds no flash, the identified one stays.
    if (auto forced = ParseForcedFlashLine(job.forcedFlashLine); forced && forced->flash) rec.flash = *forced->flash;
  }
  if (sectors != 0) {
    const uint32_t mask = disks_->SlotDriveMask(port);
    uint32_t free = mask != 0 ? GetDriveFreeMegabytes(static_cast<char>('A' + std::countr_zero(mask))) : 0;
    // With no letter, or less than 1 MB reported free, the disk's whole capacity is shown instead:
    // 7864320 sectors / 2048 gives 3840 MB.
    if (free < 1) free = sectors / kSectorsPerMegabyte;
    found.rows.SetStatus(port, {kFormattedTextColour, kWindowBackground, false},
                         FormatText(">>> Disk is formatted, FreeSize=%d MB <<<", {free}));
  }
}

// Copies single fields instead of the whole record, because the port's running flag and log
// pointer must survive. For an empty port just the handle is taken; the old chip code and result
// stay, so readers have to check the handle before they use them.
void SortingRunControl::ShowFound(FoundPort& found) {
  SortingPortRecord& rec = records_[found.record.port];
  rec.handle = found.record.handle;
  if (found.present) {
    rec.result = found.record.result;
    rec.chipCode = found.record.chipCode;
    rec.flash = found.record.flash;
    rec.flashText = found.record.flashText;
  }
  found.rows.Replay(view_);
}

void SortingRunControl::BeginStartupScan() {
  // Assigning to a std::thread that is still joinable ends the program, so the previous scan is
  // joined first.
  JoinScan();
  closing_.store(false);
  // Both flags are set before the thread exists, so a Start pressed right after this is already
  // put off.
  scanning_ = true;
  tableEditing_ = true;
  scan_ = std::thread([this, job = TakeIdentifyJob()] { ScanAtStart(job); });
}

void SortingRunControl::ApplyForeignLetters(uint32_t foreign) {
  ApplyForeignDriveMask(platform::FindFileNoCase(setup_.files.SettingFile()), language_, foreign, *setup_.settings,
                        view_);
}

void SortingRunControl::ScanAtStart(const IdentifyJob& job) {
  uint32_t late = 0;
  const uint32_t foreign = disks_->ForeignDriveMaskLeavingLate(kFirstOwnChipCode, &late);
  // Whether a late letter is foreign moves the ports of the letters after it: they wait for it,
  // those before it are filed and looked at now.
  const uint32_t held = late != 0 ? ~((late & (~late + 1)) - 1) : 0;
  // The held letters are passed along with the foreign ones for this first pass. Once they have
  // answered, the second pass below sets the settled mask by itself.
  disks_->SetSettings(SortingTableSettings(foreign | held));
  uint32_t count = disks_->RescanLeavingLateDisks() & 0xFF;
  Post([this, count] { ShowCount(count); });
  // With letters held the mask is not final yet, so the check of the setting file waits for the
  // settled one.
  if (held == 0) Post([this, foreign] { ApplyForeignLetters(foreign); });
  if (!closing_.load()) platform::GetClock().SleepMs(kFirstLookMs);
  LookAtPorts((1u << kSortingPorts) - 1, 0, true, job, count);
  if (held != 0 && !closing_.load()) {
    const uint32_t settled = disks_->AwaitForeignLetters();
    Post([this, settled] { ApplyForeignLetters(settled); });
    if (!closing_.load()) {
      disks_->SetSettings(SortingTableSettings(settled));
      uint32_t removed = 0, added = 0;
      // these letters are still the start's disks: the first enumeration's vendor command is theirs
      count = RescanDrives(*disks_, &removed, &added, 0, true, true);
      // Posted before the looks at the added ports, so a port that is freed and filled again has
      // its row cleared first and then filled.
      Post([this, removed, count] {
        ShowRemoved(removed, 0, count);
        ShowCount(count);
      });
      LookAtPorts(added, 0, true, job, count);
    }
  }
  // From here a Start may run although late disks are still awaited below.
  Post([this] { SettleTable(); });
  SettleLateDisks(0, true, job);
  Post([this] { EndScan(); });
}

// The closing flag is read before each port, so at shutdown the scan finishes at most the port in
// hand.
void SortingRunControl::LookAtPorts(uint32_t ports, uint32_t busy, bool atStart, const IdentifyJob& job,
                                    uint32_t count) {
  for (int p = 0; p < kSortingPorts && !closing_.load(); ++p) {
    // Ports in the busy mask get no commands from here, as a worker is using their disks.
    if (!(ports & (1u << p)) || (busy & (1u << p))) continue;
    // The shared pointer keeps the result alive after this loop has moved on, until the window's
    // thread has run the posted call.
    auto found = std::make_shared<FoundPort>();
    // The first look at a disk present at start asks its capacity once; a disk plugged later
    // may still be coming up.
    if (FillPort(p, atStart, *found)) IdentifyPort(atStart ? 1 : kCapacityTries, job, *found);
    if (atStart) {
      Post([this, found] { ShowFound(*found); });
    } else {
      Post([this, found, count] { ShowAdded(*found, count); });
    }
  }
}

void SortingRunControl::SettleLateDisks(uint32_t busy, bool atStart, const IdentifyJob& job) {
  while (disks_->LateSlots() != 0) {
    uint32_t filed = 0;
    const uint32_t settled = disks_->AwaitLateDisks(&filed);
    // A wait that settles nothing ends the loop even if late slots remain, which keeps it from
    // spinning.
    if (settled == 0) break;
    const uint32_t count = disks_->Table().diskCount;
    // A slot given up was never shown: only the count tells of it.
    if (settled & ~filed) Post([this, count] { deviceCount_ = count; });
    LookAtPorts(filed & settled, busy, atStart, job, count);
  }
}

// Runs on the caller's thread and blocks it while the disks answer, so each disk is asked its
// capacity once, without a retry pause.
void SortingRunControl::InitialScan() {
  if (scanning_) {
    // The device change's scan owns the table until it ends; the rows are looked at after it.
    initialScanAfterScan_ = true;
    return;
  }
  const IdentifyJob job = TakeIdentifyJob();
  for (int p = 0; p < kSortingPorts; ++p) {
    FoundPort found;
    if (FillPort(p, true, found)) IdentifyPort(1, job, found);
    ShowFound(found);
  }
}

void SortingRunControl::StartWorker(int port, bool delayed) {
  // The port's last thread may have ended without being joined, and its object cannot take a new
  // thread before that.
  JoinWorker(port);
  SortingPortRecord& rec = records_[static_cast<size_t>(port)];
  // The busy bit is set before the thread starts. Set later, PollRun could see an empty mask and
  // end the run before this worker had begun.
  run_->busy.fetch_or(1u << port);
  logs_[static_cast<size_t>(port)].clear();
  view_.SetImage(port, kImagePresent);
  rec.running = 1;
  // The worker keeps a reference to the record; it stays valid because records_ never moves and
  // Shutdown joins the worker before the members go.
  workers_[static_cast<size_t>(port)] = std::thread([this, &rec, delayed] {
    if (delayed) {
      DelayedPortWorker(rec, *run_);
    } else {
      PortWorker(rec, *run_);
    }
  });
}

// Blocks until the worker returns, so during a run it is called for ports whose busy bit is clear.
// A second call finds nothing to join and does nothing.
void SortingRunControl::JoinWorker(int port) {
  std::thread& worker = workers_[static_cast<size_t>(port)];
  if (worker.joinable()) worker.join();
}

// The run's shared values as they stand now; only while no worker runs.
void SortingRunControl::PrepareRun() {
  // The run gets the pointer and not a copy, so the workers see the live settings.
  run_->settings = setup_.settings;
  run_->stop = stop_.get_token();
  run_->testTimeLog = setup_.files.programFolder / kTestTimeLogName;
  run_->versionText = kSortingVersion;
  run_->forcedFlashLine = forcedFlashLine_;
  run_->format = setup_.makeFormat ? setup_.makeFormat(*setup_.settings, debug_) : EngineFormat();
  runActive_ = true;
}

// Takes the ports that hold a disk with this tool's chip code and a result of 0. If none qualifies
// the run still counts as active, and the next PollRun ends it and brings the buttons back.
int SortingRunControl::OnStart() {
  // The busy mask empties before PollRun has tidied up; runActive_ covers that gap, so a Start in
  // between is ignored.
  if (Running() || runActive_ || shutDown_) return 0;
  if (tableEditing_) {
    // A disk the scan is filing or freeing is not taken for a run before it is settled.
    startAfterScan_ = true;
    return 0;
  }
  debug_ = setup_.ctrlHeld ? setup_.ctrlHeld() : false;
  // A stop request cannot be taken back, so a Start after a Stop needs a new source. It has to be
  // made before PrepareRun, which takes the token from it.
  stop_ = std::stop_source{};
  view_.EnableButtons({.start = true, .setup = true, .portAlignment = true}, false);
  for (int p = 0; p < kSortingPorts; ++p) JoinWorker(p);
  run_->busy.store(0);
  PrepareRun();
  int started = 0;
  for (int p = 0; p < kSortingPorts; ++p) {
    const SortingPortRecord& rec = records_[static_cast<size_t>(p)];
    if (rec.handle != kNoPortDisk && rec.chipCode == kOwnChipCode && rec.result == 0) {
      StartWorker(p, false);
      ++started;
    }
  }
  view_.SetClockRunning(true);
  return started;
}

// Example: with ports 1 and 2 gone (0x06) and port 2 busy (0x04), idle is 0x02; port 1 lets go of
// its disk and port 2 stays marked for a later call. The result is kept, since it tells how the
// run ended.
void SortingRunControl::ReleaseGonePorts() {
  const uint32_t idle = goneWhileBusy_ & ~BusyMask();
  for (int p = 0; p < kSortingPorts; ++p) {
    if (!(idle & (1u << p))) continue;
    JoinWorker(p);
    records_[static_cast<size_t>(p)].handle = kNoPortDisk;
  }
  goneWhileBusy_ &= ~idle;
}

bool SortingRunControl::PollRun() {
  // Done before the test for an active run, so that a port whose disk left is released even while
  // other workers go on.
  ReleaseGonePorts();
  if (!runActive_ || Running()) return false;
  // A worker's busy bit can clear shortly before its thread returns; the join waits out that rest.
  for (int p = 0; p < kSortingPorts; ++p) JoinWorker(p);
  runActive_ = false;
  // The scan closes them at its end: the table is its own until then.
  if (!scanning_) CloseIdleHandles(*disks_, 0);
  view_.SetClockRunning(false);
  if (!autoStart_) view_.EnableButtons({true, true, true, true, true}, true);
  // The line above enables Start with the other buttons; this one takes it back when no disk is
  // present.
  if (!autoStart_) view_.EnableButtons({.start = true}, deviceCount_ != 0);
  return true;
}

// Only asks the workers to stop and returns at once. The run ends later, in the PollRun call that
// finds the busy mask empty.
void SortingRunControl::OnStop() { stop_.request_stop(); }

void SortingRunControl::OnSetup() {
  // Running workers read the same settings object the dialog would change, so Setup is refused
  // until they are done.
  if (Running() || !setup_.configure) return;
  std::optional<std::string> forced;
  // A cancelled dialog leaves the forced line, the labels and the results as they were.
  if (!setup_.configure(*setup_.settings, forced)) return;
  // The line the dialog read when it closed, so the run forces what the operator saw chosen.
  forcedFlashLine_ = forced.value_or(std::string());
  ShowSettingLabels();
  ResetPortResults();
}

void SortingRunControl::OnPortAlignment() {
  // The cleaning asks the drives too, which the scan may be opening.
  if (Running() || scanning_ || !setup_.alignPorts) return;
  setup_.alignPorts();
}

void SortingRunControl::ShowCount(uint32_t count) {
  deviceCount_ = count;
  if (!autoStart_) EnableStartByDevices();
}

void SortingRunControl::EnableStartByDevices() { view_.EnableButtons({.start = true}, deviceCount_ != 0); }

// With the box checked, the buttons are disabled and disks start as they are plugged in. Unchecked
// during a run, just Stop comes back here; the other buttons return when PollRun ends the run.
void SortingRunControl::OnAutoStart(bool checked) {
  autoStart_ = checked;
  if (checked) {
    view_.EnableButtons({.start = true, .setup = true, .stop = true, .portAlignment = true}, false);
    view_.Focus(dialog155::kAutoStart);
    return;
  }
  view_.EnableButtons({.stop = true}, true);
  view_.Focus(dialog155::kStart);
  if (!Running()) {
    view_.EnableButtons({.setup = true, .stop = true, .portAlignment = true}, true);
    EnableStartByDevices();
    if (deviceCount_ != 0) view_.Focus(dialog155::kStart);
  }
}

void SortingRunControl::OnDeviceChange(uint32_t event) {
  if (shutDown_) return;
  if (filter_.Filter(event, disks_->Table().driveLetterMode)) {
    if (scanning_) {
      // A flag and not a counter: several notices during one scan lead to a single rescan after
      // it.
      rescanAfterScan_ = true;
    } else {
      BeginScan();
    }
  }
  FocusDefault();
}

void SortingRunControl::Post(std::function<void()> work) {
  setup_.post([this, work = std::move(work)] {
    // The test runs on the window's thread when the call is taken up, not when it is posted, so
    // calls already queued at shutdown are dropped as well.
    if (!shutDown_) work();
  });
}

void SortingRunControl::BeginScan() {
  const bool full = !incremental_ || !disks_->Table().driveLetterMode;
  // Only the count changes there, and not under running workers: their disks would be closed.
  if (full && Running()) return;
  JoinScan();
  // Disks whose workers have ended are let go before the busy mask is taken, so their ports count
  // as idle for this scan.
  if (!full) ReleaseGonePorts();
  scanning_ = true;
  tableEditing_ = true;
  // The mask is a snapshot from the start of the scan. Workers may start or end while it runs,
  // which is why ShowAdded asks for the current mask again.
  scan_ = std::thread([this, full, busy = BusyMask(), job = TakeIdentifyJob()] { ScanDevices(full, busy, job); });
}

void SortingRunControl::ScanDevices(bool full, uint32_t busy, const IdentifyJob& job) {
  platform::GetClock().SleepMs(kDeviceSettleMs);
  if (full) {
    const uint32_t count = disks_->Rescan() & 0xFF;
    Post([this, count] {
      // The rows keep what they show.
      deviceCount_ = count;
      EndScan();
    });
    return;
  }
  uint32_t removed = 0, added = 0;
  // A disk slow to open keeps its port, and the others are shown and run without waiting for it.
  const uint32_t count = RescanDrives(*disks_, &removed, &added, busy, true);
  // The order of the posts is needed: departed disks clear their rows before new ones fill them,
  // and EndScan comes last because it joins this thread.
  Post([this, removed, busy, count] { ShowRemoved(removed, busy, count); });
  LookAtPorts(added, busy, false, job, count);
  Post([this] { SettleTable(); });
  SettleLateDisks(busy, false, job);
  Post([this] { EndScan(); });
}

void SortingRunControl::ShowRemoved(uint32_t removed, uint32_t busy, uint32_t count) {
  deviceCount_ = count;
  for (int p = 0; p < kSortingPorts; ++p) {
    const uint32_t bit = 1u << p;
    if (!(removed & bit)) continue;
    SortingPortRecord& rec = records_[static_cast<size_t>(p)];
    view_.ClearPortRow(p);
    view_.ResetStatusRow(p);
    if (busy & bit) {
      // The worker still owns the record and its log, and its failure is the port's result:
      // the record lets go of the disk once the worker has ended.
      goneWhileBusy_ |= bit;
    } else {
      rec.handle = kNoPortDisk;
      rec.result = 0;
      logs_[static_cast<size_t>(p)].clear();
    }
    if (!autoStart_) EnableStartByDevices();
  }
}

void SortingRunControl::SettleTable() {
  // Cleared before OnStart is called, which would otherwise only put the Start off again.
  tableEditing_ = false;
  if (startAfterScan_) {
    startAfterScan_ = false;
    OnStart();
  }
}

void SortingRunControl::ShowAdded(FoundPort& found, uint32_t count) {
  deviceCount_ = count;
  const int p = found.record.port;
  // A port whose worker still runs keeps its record: the run there has not ended.
  if (BusyMask() & (1u << p)) return;
  ShowFound(found);
  const SortingPortRecord& rec = records_[static_cast<size_t>(p)];
  if (autoStart_ && rec.handle != kNoPortDisk && rec.chipCode == kOwnChipCode && rec.result == 0) {
    // A run under way is joined as it stands: PrepareRun would replace shared values that its
    // workers are using.
    if (!runActive_) {
      PrepareRun();
      view_.SetClockRunning(true);
    }
    StartWorker(p, true);
  }
  if (!autoStart_) EnableStartByDevices();
}

// Serves what was put off, the rescan first. If BeginScan starts a new scan, scanning_ and
// tableEditing_ are set again, and the tests below leave the initial scan and the Start waiting
// for that one's end.
void SortingRunControl::EndScan() {
  // The scan thread posts this call as its last step, so the wait here is short.
  JoinScan();
  scanning_ = false;
  tableEditing_ = false;
  // The busy mask is passed along so that the disks of running workers are left open.
  CloseIdleHandles(*disks_, BusyMask());
  if (rescanAfterScan_) {
    rescanAfterScan_ = false;
    BeginScan();
  }
  if (!scanning_ && initialScanAfterScan_) {
    initialScanAfterScan_ = false;
    InitialScan();
  }
  if (!tableEditing_ && startAfterScan_) {
    startAfterScan_ = false;
    OnStart();
  }
  FocusDefault();
}

void SortingRunControl::JoinScan() {
  if (scan_.joinable()) scan_.join();
}

void SortingRunControl::FocusDefault() { view_.Focus(autoStart_ ? dialog155::kAutoStart : dialog155::kStart); }

void SortingRunControl::OnStatusRowClicked(int port) {
  if (port < 0 || port >= kSortingPorts) return;
  const std::string& log = logs_[static_cast<size_t>(port)];
  if (!log.empty()) view_.ShowTestResult(port, log);
  if (autoStart_) {
    view_.Focus(dialog155::kAutoStart);
  } else {
    // Start is disabled during a run and without disks, so the focus goes to Stop then.
    view_.Focus(Running() || deviceCount_ == 0 ? dialog155::kStop : dialog155::kStart);
  }
}

void SortingRunControl::OnPortRowClicked(int port) {
  if (port < 0 || port >= kSortingPorts) return;
  if (autoStart_) {
    view_.Focus(dialog155::kAutoStart);
    return;
  }
  const SortingPortRecord& rec = records_[static_cast<size_t>(port)];
  // The handle is tested first because an emptied port still holds the chip code of its last disk.
  if (rec.handle != kNoPortDisk && OtherControllerWithResultDialog(rec.chipCode)) {
    view_.EnableButtons({.start = true, .setup = true, .stop = true}, false);
    view_.ShowTestResult(port, std::string());
    view_.EnableButtons({.start = true, .setup = true, .stop = true, .quit = true}, true);
  }
  view_.Focus(Running() || deviceCount_ == 0 ? dialog155::kStop : dialog155::kStart);
}

// The order matters: the flags come first so that queued calls do nothing and the scan and workers
// wind down, then the threads are joined, and the disk table closes last because they use it until
// they end. The destructor calls this too, and a second call returns at once.
void SortingRunControl::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  closing_.store(true);
  stop_.request_stop();
  // A scan still waiting for a slow disk gives it up now rather than at the late limit.
  disks_->StopLateWaits();
  JoinScan();
  scanning_ = false;
  for (int p = 0; p < kSortingPorts; ++p) JoinWorker(p);
  runActive_ = false;
  disks_->Close();
  if (setup_.statistics) setup_.statistics->Update([](SortingStatistics&) {});
}

}  // namespace zql::sorter
