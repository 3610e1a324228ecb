/*
 * Ties each port's record to its station, disk and window box, and carries a worker's log text,
 * box text and result out of its thread. SetUpPortRecords comes first, LinkPortRecord then gives a
 * record its disk, and NewRunStop prepares the stop tokens for a run. Workers report through
 * ReportPortResult and end through FinishPortThread, which finds the last one by the shared
 * running mask. That mask and the flag bytes are atomic because several workers change them.
 */
#include "mptool/port/port_record.h"

#include "drive/chip_commands.h"
#include "drive/scsi_sender.h"
#include "settings/build_time_settings.h"
#include "settings/result_codes.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace {
const settings::LoadedSettings kNoSettingFile{};
const PortRunValues kNoRunValues{};
}  // namespace

// Station is not tested here. ReportPortResult calls this after testing the handle alone, so a
// record that has a handle must also have a station.
drive::DiskLink DiskOf(const PortRecord& rec) { return {rec.station->sender, rec.handle}; }

PortWindow* WindowOf(const PortRecord& rec) { return rec.station ? rec.station->window : nullptr; }

const PortRunValues& RunValuesOf(const PortRecord& rec) { return rec.station ? rec.station->run : kNoRunValues; }

// Both arms are lasting objects of the same type, so no temporary arises and the reference stays
// valid as long as the setting file does.
const settings::MpSettings& SettingsOf(const PortRecord& rec) { return (rec.settings ? *rec.settings : kNoSettingFile).mp; }

settings::LoadedSettings SettingFileOf(const PortRecord& rec) { return rec.settings ? *rec.settings : kNoSettingFile; }

bool RefusedWithoutSettingFile(PortRecord& rec) {
  if (rec.settings) return false;
  AppendPortLogText(rec, "\t### Err: no setting file.\r\n");
  ReportPortResult(rec, 1, settings::rc::kPreformat);
  return true;
}

drive::DriveSettings DriveSettingsOf(const PortRecord& rec) { return drive::MakeDriveSettings(SettingFileOf(rec)); }

// A stop_source once asked to stop cannot be reset, and tokens taken earlier stay tied to it; so
// both the source and every record's token are replaced.
void NewRunStop(PortStation& ports) {
  ports.stop = std::stop_source{};
  for (PortRecord& rec : ports.records) rec.stop = ports.stop.get_token();
}

PortRunValues MakePortRunValues(const settings::SettingValues& values, const std::filesystem::path& programFolder,
                                std::string testerAddress, int settingMode) {
  PortRunValues run;
  run.testerAddress = std::move(testerAddress);
  run.settingMode = settingMode;
  run.showPhysicalDiskSize = values.showPhysicalDiskSize;
  run.customerVendorId = settings::GetBuildTimeSettings().CustomerVendorId;
  run.programFolder = programFolder;
  return run;
}

void SetUpPortRecords(PortStation& ports, const settings::LoadedSettings* settings) {
  for (int n = 0; n < kPortRecordCount; ++n) {
    PortRecord& rec = ports.records[n];
    // Wiping the record also drops its handle, serial counter and stop token, so those have to be
    // handed over after this.
    rec = PortRecord{};
    rec.station = &ports;
    rec.portIndex = static_cast<uint8_t>(n);
    rec.settings = settings;
    if (n < kPortBoxCount) {
      rec.displayPort = static_cast<uint32_t>(n);
      rec.pictureId = kPortPictureBaseId + n;
      rec.boxId = kPortBoxBaseId + n;
      rec.log = &ports.logs[n];
    }
  }
  for (auto& flag : ports.flags) flag.store(0xFF);
}

// Only box and picture follow the hub port; the log remains that of the record's slot. Port 3
// gives box 1015 and picture 1070.
void LinkPortRecord(PortRecord& rec, uint32_t handle, uint32_t port) {
  rec.handle = handle;
  rec.displayPort = port;
  // A disk on no socket has no box and no picture.
  const bool boxed = port < static_cast<uint32_t>(kPortBoxCount);
  rec.boxId = boxed ? kPortBoxBaseId + static_cast<int>(port) : 0;
  rec.pictureId = boxed ? kPortPictureBaseId + static_cast<int>(port) : 0;
}

// A mask of 0x18 has bits 3 and 4 set and gives D; a mask with none of bits 0 to 25 keeps the
// question mark.
std::string PortBoxDiskText(uint32_t driveMask, uint8_t chipCode) {
  char letter = '?';
  for (int bit = 0; bit < 26; ++bit) {
    if (driveMask & (1u << bit)) {
      letter = static_cast<char>('A' + bit);
      break;
    }
  }
  return FormatText("Disk-%c\n(0x%02X)", {letter, chipCode});
}

std::string FormatPortText(std::string_view format, size_t limit, int a, int b, int c, int d, int e) {
  const int values[5] = {a, b, c, d, e};
  FormatArg args[5] = {0, 0, 0, 0, 0};
  size_t count = 0;
  while (count < 5 && values[count] != kNoValue) {
    args[count] = values[count];
    ++count;
  }
  return FormatTextSpan(format, args, count, limit);
}

void AppendPortLog(PortRecord& rec, std::string_view format, int a, int b, int c, int d, int e) {
  if (rec.log) *rec.log += FormatPortText(format, kPortLogLineLimit - 1, a, b, c, d, e);
}

void AppendPortLogText(PortRecord& rec, std::string_view text) {
  if (rec.log) rec.log->append(text);
}

void AppendPortLogArgs(PortRecord& rec, std::string_view format, std::initializer_list<FormatArg> args) {
  AppendPortLogText(rec, FormatText(format, args, kPortLogLineLimit - 1));
}

void ClearPortLog(PortRecord& rec) {
  if (rec.log) rec.log->clear();
}

void ShowPortStatusText(PortRecord& rec, const std::string& text) {
  if (PortWindow* window = rec.station ? rec.station->window : nullptr) window->SetText(rec.boxId, text);
}

void ShowPortStatus(PortRecord& rec, std::string_view format, int a, int b, int c, int d, int e) {
  ShowPortStatusText(rec, FormatPortText(format, kPortStatusLimit - 1, a, b, c, d, e));
}

// The code may be swapped for the no-answer one before anything is shown, so box text and record
// agree. The return value is `failed` as given, not the code.
int ReportPortResult(PortRecord& rec, int failed, int code) {
  PortWindow* window = rec.station ? rec.station->window : nullptr;
  // Whatever step found its commands failing, a disk that stopped answering was judged on
  // nothing it said: it is reported as gone.
  if (failed && code != settings::rc::kNoAnswer && rec.handle != kNoPortHandle && !DiskOf(rec).Answers()) {
    AppendPortLogText(rec, drive::ErrorLine(drive::kNoAnswerText));
    code = settings::rc::kNoAnswer;
  }
  if (failed) {
    if (window) {
      window->ShowPicture(rec.pictureId, kFailBitmap);
      window->SetText(rec.boxId, FormatText("Error %d", {code}));
    }
    if (rec.station && rec.portIndex < kPortBoxCount) rec.station->flags[rec.portIndex].fetch_or(kPortFailFlagBit);
  } else if (window) {
    window->ShowPicture(rec.pictureId, kPassBitmap);
  }
  // Stored on a pass too, so a passing caller hands in 0 for the record to read as passed. Only
  // the low byte is kept.
  rec.result = static_cast<uint8_t>(code);
  if (rec.handle != kNoPortHandle) {
    const drive::DiskLink disk = DiskOf(rec);
    drive::SetPortLed(disk, static_cast<uint8_t>(failed ? 1 : 0), 255);
    if (failed && rec.chipCode != 0x31 && rec.chipCode != 0x41) drive::SetPortLed(disk, 1, 255);
    // Port 3 sends 0x83 for a failure and 0x43 for a pass; slot numbers end at 23, so they stay
    // below the two outcome bits.
    drive::SendPortStatus(disk, static_cast<uint8_t>(rec.portIndex | (failed ? 0x80 : 0x40)));
  }
  return failed;
}

void FinishPortThread(PortRecord& rec) {
  if (rec.station) FinishPortThread(*rec.station, rec.portIndex);
}

// A run's bits must all be set before its first worker can end, or the mask could empty early and
// the end be posted twice.
void FinishPortThread(PortStation& ports, int port) {
  // Only the records linked to port boxes run as workers; a higher index must not clear the bit
  // of another port (16 would be port 0's).
  if (port < 0 || port >= kPortBoxCount) return;
  const uint16_t bit = static_cast<uint16_t>(1u << port);
  // The value this one update produced decides who posts: exactly one worker sees the mask empty.
  const uint16_t before = ports.runningMask.fetch_and(static_cast<uint16_t>(~bit));
  // With mask 0x0005, port 0 ending sees 5, leaves 4 and posts nothing; port 2 then sees 4, leaves
  // 0 and posts. A second call for the same port finds its bit clear and posts nothing.
  if ((before & bit) && (before & static_cast<uint16_t>(~bit)) == 0) {
    if (PortWindow* window = ports.window) window->PostEndOfRun(kEndOfRunFirst, kEndOfRunSecond);
  }
}

int PumpMessages() { return 1; }

}  // namespace zql::mptool
