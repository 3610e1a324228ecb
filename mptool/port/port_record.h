// The per-port records of the production run and the helpers through which every step of a run
// writes to its port: log text, box text, pass/fail picture, status byte, end of the port.
//
// A worker thread owns its record while it runs. It reaches the window only through the
// PortWindow interface, which the main window implements with queued calls and tests implement
// with a recorder; no worker ever touches a widget.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive/drive_objects.h"
#include "platform/text_format.h"
#include "settings/mp_settings.h"
#include "settings/setting_file.h"

namespace zql::mptool {

inline constexpr int kPortRecordCount = 24;     // one per disk-table slot
inline constexpr int kPortBoxCount = 16;        // records linked to the window's port boxes
inline constexpr int kPortBoxBaseId = 1012;     // text box of port p: 1012 + p
inline constexpr int kPortPictureBaseId = 1067; // pass/fail picture of port p: 1067 + p
inline constexpr int kFailBitmap = 129;
inline constexpr int kPassBitmap = 130;
inline constexpr int kEndOfRunMessage = 0x0400 + 5;  // WM_USER + 5
inline constexpr int kEndOfRunFirst = 85;
inline constexpr int kEndOfRunSecond = 170;
inline constexpr uint32_t kNoPortHandle = 0xFFFFFFFFu;
inline constexpr uint8_t kPortFailFlagBit = 0x40;    // bit 6 of a port's flag byte

// The window side of the ports. SetText (from StatusSink) sets a port box's text.
class PortWindow : public drive::StatusSink {
 public:
  // Shows the picture control and loads the bitmap into it.
  virtual void ShowPicture(int pictureId, int bitmapId) = 0;
  // The end-of-run message (WM_USER + 5 with 85, 170), posted by the last worker to end.
  virtual void PostEndOfRun(int first, int second) = 0;
};

class SerialCounter;
struct PortStation;

}  // namespace zql::mptool

namespace zql::drive {
class UsbDisks;
}  // namespace zql::drive

namespace zql::engines {
struct PortFormatOutcome;
struct PortHookup;
struct EngineSettings;
}  // namespace zql::engines

namespace zql::mptool {

// The format step is one call; tests put their own engine in its place to reach the later steps
// with disks whose engine this build does not have.
using PortFormatRunner = engines::PortFormatOutcome (*)(drive::DiskLink disk, const engines::PortHookup& hookup,
                                                        const engines::EngineSettings& settings);

struct PortRecord {
  uint8_t portIndex = 0;             // disk-table slot served; its bit in the running mask
  uint32_t handle = kNoPortHandle;   // the slot's device handle
  uint32_t displayPort = 0;          // hub port of the disk: selects box and picture
  // The run state the record belongs to: its window, running mask, flags and run values.
  PortStation* station = nullptr;
  // The setting file the port runs with, handed over with the run; none: the port fails at once.
  const settings::LoadedSettings* settings = nullptr;
  // The run's serial counter, handed over when the run starts; none: the port numbers no disk.
  SerialCounter* serials = nullptr;
  // The run's stop, handed over when the run starts; none: the port never stops.
  std::stop_token stop;
  int pictureId = 0;                 // 1067 + display port
  int boxId = 0;                     // 1012 + display port
  uint8_t result = 0;                // result code of the last run
  std::string* log = nullptr;        // one of the window's 16 port logs; none for 16-23
  uint8_t chipCode = 0;
  uint32_t capacity = 0;             // final capacity in 512-byte sectors
  uint32_t badBlocks = 0;
  uint32_t totalBlocks = 0;
  std::string summaryLine;           // the port's line of the defect log
};

// What every worker of a run reads beside its setting record. The program fills it on the
// window thread before the first worker starts; workers only read it.
struct PortRunValues {
  std::string testerAddress;            // the station's network address, 12 hex characters
  int settingMode = 0;                  // the configuration's Setting_Mode
  bool showPhysicalDiskSize = false;    // box text "%.1f MB" instead of whole MB
  uint16_t customerVendorId = 0;        // the build's CustomerVendorId
  std::filesystem::path programFolder;  // where the setting's file and folder names belong
  std::filesystem::path settingFile;    // the active setting file, whose start some formats keep
  bool detailedLog = false;             // the operator asked for every scan failure in the log
  PortFormatRunner formatRunner = nullptr;  // the format step; nullptr: the engine family's
  // The disk table the run's records were linked from; a worker files its own slot's late disk.
  drive::UsbDisks* disks = nullptr;
  // Where the engines hand their option bytes back; none: they stay with the run's copy.
  std::function<void(const settings::PreFormatOptions&)> storeEngineFields;
};
// The run values of a setting file's configuration values, the build and the program folder.
PortRunValues MakePortRunValues(const settings::SettingValues& values, const std::filesystem::path& programFolder,
                                std::string testerAddress, int settingMode);

// The run state the ports of one program share with its window; the program owns it.
struct PortStation {
  // `diskSender`: the sender of the disk table the records are linked from, which the ports'
  // commands go through.
  explicit PortStation(drive::ScsiSender& diskSender) : sender(diskSender) {}
  drive::ScsiSender& sender;
  std::array<PortRecord, kPortRecordCount> records;
  std::array<std::string, kPortBoxCount> logs;    // the window's port log texts
  std::atomic<uint16_t> runningMask{0};
  std::stop_source stop;                          // the run's stop: a new one at every start
  std::array<std::atomic<uint8_t>, kPortBoxCount> flags{};
  PortWindow* window = nullptr;
  PortRunValues run;
};
// Window start: every record of `ports` to its slot, result 0, no handle, settings pointer; the
// first 16 linked to their box, picture and log text. Flag bytes 0xFF.
void SetUpPortRecords(PortStation& ports, const settings::LoadedSettings* settings);
// A new stop for the next run of `ports`, every record holding its token. While no port runs.
void NewRunStop(PortStation& ports);
// After a device scan: slot n's record takes the slot's handle and port p, box 1012 + p and
// picture 1067 + p.
void LinkPortRecord(PortRecord& rec, uint32_t handle, uint32_t port);
// "Disk-%c\n(0x%02X)": the lowest letter of the drive mask (A for bit 0) and the chip code.
std::string PortBoxDiskText(uint32_t driveMask, uint8_t chipCode);

// The record's disk as its commands reach it: its handle with its station's sender. For a record
// of a station, as SetUpPortRecords makes every record.
drive::DiskLink DiskOf(const PortRecord& rec);
// The window and the run values of the record's station (none and empty without one).
PortWindow* WindowOf(const PortRecord& rec);
const PortRunValues& RunValuesOf(const PortRecord& rec);

// The setting record a port runs with. A record without a setting file (a worker refuses to run
// one) reads an empty record.
const settings::MpSettings& SettingsOf(const PortRecord& rec);
// A copy of the port's setting file.
settings::LoadedSettings SettingFileOf(const PortRecord& rec);
// A record the run gave no setting file fails (25, "### Err: no setting file."): a disk judged
// by an empty setting record could pass on nothing. True when it was refused so.
bool RefusedWithoutSettingFile(PortRecord& rec);
// The drive library's values for the port.
drive::DriveSettings DriveSettingsOf(const PortRecord& rec);

// Log and box texts take up to five int values; the first -1 ends the list.
inline constexpr int kNoValue = -1;
inline constexpr size_t kPortLogLineLimit = 400;
inline constexpr size_t kPortStatusLimit = 200;
std::string FormatPortText(std::string_view format, size_t limit, int a = kNoValue, int b = kNoValue,
                           int c = kNoValue, int d = kNoValue, int e = kNoValue);

void AppendPortLog(PortRecord& rec, std::string_view format, int a = kNoValue, int b = kNoValue, int c = kNoValue,
                   int d = kNoValue, int e = kNoValue);
void AppendPortLogText(PortRecord& rec, std::string_view text);
// A log line whose values are not all ints (an LBA above 2^31 would read as the list's end).
void AppendPortLogArgs(PortRecord& rec, std::string_view format, std::initializer_list<FormatArg> args);
void ClearPortLog(PortRecord& rec);
void ShowPortStatus(PortRecord& rec, std::string_view format, int a = kNoValue, int b = kNoValue,
                    int c = kNoValue, int d = kNoValue, int e = kNoValue);
// A box text formatted elsewhere (values that are not ints), set as it stands.
void ShowPortStatusText(PortRecord& rec, const std::string& text);
// Picture, box text on failure, flag bit, result; then the lamp and port status commands. A
// failure on a disk that no longer answers is reported with the no-answer code and its log
// line, whatever step met it.
int ReportPortResult(PortRecord& rec, int failed, int code);
// Clears the port's running bit in `ports`; the worker that empties the mask posts the end of
// the run. Records 16-23 have no running bit: for them nothing happens.
void FinishPortThread(PortStation& ports, int port);
// The same for the record's own station and port.
void FinishPortThread(PortRecord& rec);
// Long loops keep the window alive; the window runs on its own thread here, so nothing waits.
int PumpMessages();

}  // namespace zql::mptool
