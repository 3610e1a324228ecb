#include "sorter/app/run_control.h"

#include <bit>

#include "drive/lba_commands.h"
#include "platform/aspi.h"
#include "platform/clock.h"
#include "platform/text_format.h"
#include "sorter/device_layer.h"
#include "sorter/flash_identify.h"
#include "sorter/flash_list.h"

namespace zql::sorter {

namespace {

constexpr uint32_t kSectorsPerMegabyte = 2048;
// The classes whose device change reads every disk again: 98 and Me. Every other class, the
// fixed class of Linux too, files the letters that came and went.
constexpr int kClass98 = 1;
constexpr int kClassMe = 3;
constexpr int kDowngradeFlash = 2;
constexpr int kHalfPageMode = 2;
constexpr size_t kErrorTextCount = 10;
constexpr const char* kTimingTexts[] = {"* Auto *", " 25ns", " 33ns", " 50ns", " 66ns", "100ns"};

std::string TimingText(int index) {
  if (index < 0 || static_cast<size_t>(index) >= std::size(kTimingTexts)) return {};
  return kTimingTexts[index];
}

bool OtherControllerWithResultDialog(uint8_t chip) { return (chip & 0xF0) == 0xA0; }

}  // namespace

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

void SortingRunControl::Initialise() {
  for (int p = 0; p < kSortingPorts; ++p) {
    SortingPortRecord& rec = records_[p];
    rec = SortingPortRecord{};
    rec.port = static_cast<uint8_t>(p);
    rec.handle = kNoPortDisk;
    rec.log = &logs_[p];
    view_.ClearPortRow(p);
    view_.ResetStatusRow(p);
  }
  const int windowsClass = platform::GetWindowsClass();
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
    errorTexts_[i] = language_.Get("ErrorCode", FormatText("Err%d", {i + 1}));
  }
  TableForeignDrives foreign(*disks_);
  LoadCurrentSetting(setup_.files.SettingFile(), setup_.files, setup_.build, language_, &foreign, s, view_);
  disks_->SetSettings(SortingTableSettings(s.ignoredDrives));
  forcedFlashLine_ = ReadFlashListEntry(setup_.files.FlashListFile(), s.current.FlashIndex).value_or(std::string());
  ShowSettingLabels();
  view_.SetTitle(FormatText(kSortingTitleFormat, {SortingVersionText(setup_.customer)}));

  ResetPortResults();
  deviceCount_ = disks_->Rescan() & 0xFF;
  view_.EnableButtons({.start = true}, deviceCount_ != 0);
}

void SortingRunControl::ShowSettingLabels() {
  const CurrentSetting& c = setup_.settings->current;
  view_.SetLabel(dialog155::kFlashLabel, FormatText(" %s: %s", {language_.Get("SETTING", "Flash"), c.Flash}));
  const std::string timing = TimingText(c.FlashTimingIndex);
  if (c.FlashTypeIndex == kDowngradeFlash) {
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
  const size_t comma = c.FlashID.find(',');
  if (comma != std::string::npos) {
    const size_t end = c.FlashID.find(',', comma + 1);
    view_.SetLabel(dialog155::kFlashIdLabel,
                   FormatText(" Flash ID: %s", {c.FlashID.substr(comma + 1, end == std::string::npos ? end : end - comma - 1)}));
  } else {
    view_.SetLabel(dialog155::kFlashIdLabel, std::string());
  }
}

void SortingRunControl::ResetPortResults() {
  for (SortingPortRecord& rec : records_) rec.result = 0;
}

bool SortingRunControl::FillPort(int port, bool leadingBlank) {
  SortingPortRecord& rec = records_[static_cast<size_t>(port)];
  const uint32_t handle = disks_->PortHandle(port);
  if (handle == drive::kFreeSlotHandle) {
    rec.handle = kNoPortDisk;
    view_.ClearPortRow(port);
    view_.ResetStatusRow(port);
    return false;
  }
  rec.handle = handle;
  rec.result = 0;
  view_.ResetStatusRow(port);
  const uint32_t mask = disks_->SlotDriveMask(port);
  const char letter = mask != 0 ? static_cast<char>('A' + std::countr_zero(mask)) : '?';
  view_.SetLetterText(port, FormatText(leadingBlank ? " %c:" : "%c:", {std::string(1, letter)}));
  rec.chipCode = static_cast<uint8_t>(disks_->SlotChipCode(port) & 0xFF);
  view_.SetImage(port, kImagePresent);
  return true;
}

IdentifySettings SortingRunControl::Identify() const {
  IdentifySettings id;
  id.flashList = setup_.files.FlashListFile();
  id.sortingCode = setup_.files.SortingCodeFile();
  id.forceFlashId = setup_.settings->current.ForceFlashID != 0;
  id.flashIndex = setup_.settings->current.FlashIndex;
  return id;
}

void SortingRunControl::IdentifyPort(int port, int capacityTries) {
  SortingPortRecord& rec = records_[static_cast<size_t>(port)];
  if (rec.chipCode != kOwnChipCode) {
    view_.SetFlashText(port, ControllerModelText(rec.chipCode));
    view_.SetImage(port, kImageError);
    ShowRowError(view_, port, language_.Get("ErrorCode", "Err6"));
    return;
  }
  const drive::DiskLink disk = disks_->Link(rec.handle);
  uint32_t sectors = 0;
  for (int attempt = 0; attempt < capacityTries; ++attempt) {
    if (attempt != 0) platform::GetClock().SleepMs(kCapacityRetryMs);
    sectors = drive::ReadCapacitySectors(disk);
    if (sectors != 0) break;
  }
  IdentifyFlash(disk, rec, Identify(), language_, view_);
  if (setup_.settings->current.ForceFlashID != 0) {
    if (auto forced = ParseForcedFlashLine(forcedFlashLine_); forced && forced->flash) rec.flash = *forced->flash;
  }
  if (sectors != 0) {
    const uint32_t mask = disks_->SlotDriveMask(port);
    uint32_t free = mask != 0 ? GetDriveFreeMegabytes(static_cast<char>('A' + std::countr_zero(mask))) : 0;
    if (free < 1) free = sectors / kSectorsPerMegabyte;
    view_.SetStatus(port, {kFormattedTextColour, kWindowBackground, false},
                    FormatText(">>> Disk is formatted, FreeSize=%d MB <<<", {free}));
  }
}

void SortingRunControl::InitialScan() {
  for (int p = 0; p < kSortingPorts; ++p) {
    if (FillPort(p, true)) IdentifyPort(p, 1);
  }
}

void SortingRunControl::StartWorker(int port, bool delayed) {
  JoinWorker(port);
  SortingPortRecord& rec = records_[static_cast<size_t>(port)];
  run_->busy.fetch_or(1u << port);
  logs_[static_cast<size_t>(port)].clear();
  view_.SetImage(port, kImagePresent);
  rec.running = 1;
  workers_[static_cast<size_t>(port)] = std::thread([this, &rec, delayed] {
    if (delayed) {
      DelayedPortWorker(rec, *run_);
    } else {
      PortWorker(rec, *run_);
    }
  });
}

void SortingRunControl::JoinWorker(int port) {
  std::thread& worker = workers_[static_cast<size_t>(port)];
  if (worker.joinable()) worker.join();
}

// The run's shared values as they stand now; only while no worker runs.
void SortingRunControl::PrepareRun() {
  run_->settings = setup_.settings;
  run_->stop = stop_.get_token();
  run_->testTimeLog = setup_.files.programFolder / kTestTimeLogName;
  run_->versionText = kSortingVersion;
  run_->forcedFlashLine = forcedFlashLine_;
  run_->format = setup_.makeFormat ? setup_.makeFormat(*setup_.settings, debug_) : EngineFormat();
  runActive_ = true;
}

int SortingRunControl::OnStart() {
  if (Running() || runActive_ || shutDown_) return 0;
  debug_ = setup_.ctrlHeld ? setup_.ctrlHeld() : false;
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
  ReleaseGonePorts();
  if (!runActive_ || Running()) return false;
  for (int p = 0; p < kSortingPorts; ++p) JoinWorker(p);
  runActive_ = false;
  CloseIdleHandles(*disks_, 0);
  view_.SetClockRunning(false);
  if (!autoStart_) view_.EnableButtons({true, true, true, true, true}, true);
  if (!autoStart_) view_.EnableButtons({.start = true}, deviceCount_ != 0);
  return true;
}

void SortingRunControl::OnStop() { stop_.request_stop(); }

void SortingRunControl::OnSetup() {
  if (Running() || !setup_.configure) return;
  std::optional<std::string> forced;
  if (!setup_.configure(*setup_.settings, forced)) return;
  // The line the dialog read when it closed, so the run forces what the operator saw chosen.
  forcedFlashLine_ = forced.value_or(std::string());
  ShowSettingLabels();
  ResetPortResults();
}

void SortingRunControl::OnPortAlignment() {
  if (Running() || !setup_.alignPorts) return;
  setup_.alignPorts();
}

void SortingRunControl::EnableStartByDevices() { view_.EnableButtons({.start = true}, deviceCount_ != 0); }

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
    platform::GetClock().SleepMs(kDeviceSettleMs);
    if (!incremental_ || !disks_->Table().driveLetterMode) {
      // Only the count changes: the rows keep what they show.
      if (!Running()) deviceCount_ = disks_->Rescan() & 0xFF;
    } else {
      ReleaseGonePorts();
      uint32_t removed = 0, added = 0;
      const uint32_t busy = BusyMask();
      deviceCount_ = RescanDrives(*disks_, &removed, &added, busy);
      for (int p = 0; p < kSortingPorts; ++p) {
        const uint32_t bit = 1u << p;
        SortingPortRecord& rec = records_[static_cast<size_t>(p)];
        if (removed & bit) {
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
        // A port whose worker still runs keeps its record: the run there has not ended.
        if ((added & bit) && !(BusyMask() & bit)) FillPort(p, false);
      }
      for (int p = 0; p < kSortingPorts && added != 0; ++p) {
        if (!(added & (1u << p)) || (busy & (1u << p))) continue;
        IdentifyPort(p, kCapacityTries);
        const SortingPortRecord& rec = records_[static_cast<size_t>(p)];
        // A port whose earlier worker has not ended yet is not started twice on one record.
        if (autoStart_ && rec.chipCode == kOwnChipCode && rec.result == 0 && !(BusyMask() & (1u << p))) {
          if (!runActive_) {
            PrepareRun();
            view_.SetClockRunning(true);
          }
          StartWorker(p, true);
        }
      }
      if (added != 0 && !autoStart_) EnableStartByDevices();
      CloseIdleHandles(*disks_, BusyMask());
    }
  }
  FocusDefault();
}

void SortingRunControl::FocusDefault() { view_.Focus(autoStart_ ? dialog155::kAutoStart : dialog155::kStart); }

void SortingRunControl::OnStatusRowClicked(int port) {
  if (port < 0 || port >= kSortingPorts) return;
  const std::string& log = logs_[static_cast<size_t>(port)];
  if (!log.empty()) view_.ShowTestResult(port, log);
  if (autoStart_) {
    view_.Focus(dialog155::kAutoStart);
  } else {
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
  if (rec.handle != kNoPortDisk && OtherControllerWithResultDialog(rec.chipCode)) {
    view_.EnableButtons({.start = true, .setup = true, .stop = true}, false);
    view_.ShowTestResult(port, std::string());
    view_.EnableButtons({.start = true, .setup = true, .stop = true, .quit = true}, true);
  }
  view_.Focus(Running() || deviceCount_ == 0 ? dialog155::kStop : dialog155::kStart);
}

void SortingRunControl::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  stop_.request_stop();
  for (int p = 0; p < kSortingPorts; ++p) JoinWorker(p);
  runActive_ = false;
  disks_->Close();
  if (setup_.statistics) setup_.statistics->Update([](SortingStatistics&) {});
}

}  // namespace zql::sorter
