// Production records kept in the log folder: the defect log, the loop-test log, the per-run
// summary file, the binary day file with the run count and the per-port counters, the daily log
// and the tested / pass / fail counts of the window. Widget-free: the main window fills the
// inputs below from its port records and shows the texts these functions hand back.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mptool/handler_link.h"
#include "settings/result_codes.h"
#include "platform/clock.h"

namespace zql::mptool {

inline constexpr size_t kRunPorts = 16;        // port records that the logs cover
inline constexpr size_t kResultCodeCount = 256;

inline constexpr const char* kDayFileName = "MP.log";
inline constexpr const char* kDailyLogName = "daily.log";
inline constexpr const char* kDefectLogName = "DEFECT.log";
inline constexpr const char* kLoopTestLogName = "SAVELOG.log";

// The hour from which a new day's block goes to the daily log.
inline constexpr int kDailyRollOverHour = 8;

// ---- The day file ----

// Layout (little endian): the date text's length (u8), the date text without terminator, the
// hour of the last update (u32), the run count (u32), the per-port counters (16 x u32).
struct DayFile {
  std::string dateText;  // "%A, %B %d,%Y"; at most 255 characters are kept
  uint32_t hour = 0;
  uint32_t runCount = 0;
  std::array<uint32_t, kRunPorts> portCounters{};
};
std::vector<uint8_t> EncodeDayFile(const DayFile& day);
// nullopt when the bytes end before the last field.
std::optional<DayFile> DecodeDayFile(std::span<const uint8_t> bytes);

// ---- Time texts of the logs ----

std::string LogTimeText(const platform::LocalTime& t);      // "%Y-%m-%d %H:%M:%S"
std::string DayFileDateText(const platform::LocalTime& t);  // "%A, %B %d,%Y"
std::string SummaryDayText(const platform::LocalTime& t);   // "%Y%m%d"
std::string SummaryTimeText(const platform::LocalTime& t);  // "%Y/%m/%d %H:%M:%S"

// ---- The counters ----

// The counters of the process. Zeroed at window start except where the day file brings them.
struct RunCounters {
  int32_t tested = 0;
  int32_t pass = 0;
  int32_t fail = 0;
  uint32_t runCount = 0;                          // runs not stopped; kept in the day file
  std::array<uint32_t, kRunPorts> portCounters{};  // kept in the day file; one per port
  std::array<uint32_t, kResultCodeCount> codeCounters{};  // disks per result code
  int summaryNumber = 0;    // of today's summary file; chosen at window start, kept after
  uint32_t storedHour = 0;  // of the day file's last update
  std::string storedDate;   // likewise; shown as the tester date
};

// Where the files are and which settings steer them.
struct RunLogPlace {
  std::optional<std::filesystem::path> logFolder;  // nullopt: no log files at all
  std::filesystem::path configFile;
  int32_t settingMode = 0;
  // In packed-setting mode (5): the packed setting file in use. Its counters live in
  // [KRX Database] under a key of their own (PackedCountersKey), beside its registration entry.
  std::optional<std::filesystem::path> activePackedFile;
};

inline constexpr int32_t kPackedSettingMode = 5;

// "KRX%08X_COUNTERS" of the packed file's checksum. The registration entry "KRX%08X" holds the
// scrambled source name and date that the listing checks, so the counters must never land on it.
std::string PackedCountersKey(uint32_t checksum);
// The checksum a packed file carries in its last four bytes; nullopt when it cannot be read.
std::optional<uint32_t> PackedFileChecksum(const std::filesystem::path& packedFile);

// The counter texts the window shows after an update.
struct CounterDisplay {
  std::string testerDate;  // control 1128
  std::string counts;      // control 1129: "Test=%ld\nPass=%ld\nFail=%ld"
};
std::string CountsText(const RunCounters& counters);

// Reads (`read`, at window start) or writes (at Start, at the end of a run, after a reset and at
// window destruction) the day file, and writes the daily block when the day has rolled over.
CounterDisplay UpdateRunCounters(bool read, RunCounters& counters, const RunLogPlace& place);

// The Reset button of the automation layout: a line in the daily log, the counts zeroed, the day
// file written.
CounterDisplay ResetRunCounters(RunCounters& counters, const RunLogPlace& place);

// The first number n (from 0) for which today's "SUMMARY_%s-%03d.log" is not in the folder.
int FindSummaryNumber(const std::filesystem::path& logFolder, const platform::LocalTime& today);
std::string SummaryFileName(const platform::LocalTime& today, int number);

// ---- The end of a run ----

// One port record as the end of a run reads it.
struct PortOutcome {
  settings::ResultCode result = settings::rc::kOk;
  uint32_t badBlocks = 0;
  std::string summaryLine;  // the port flow's defect-log line; empty when it made none
  // The socket (port position) of the disk the record served in this run; nullopt when it served
  // none. Records follow the disk table's slots, which port alignment orders differently from the
  // sockets, so a record's number says nothing about where its disk sits.
  std::optional<uint32_t> socket;
};

// What the window knows of the run that ended.
struct RunResults {
  std::array<PortOutcome, kRunPorts> ports;
  std::array<uint8_t, kRunPorts> portFlags{};  // the per-port flag bytes
  // Bit k: a disk sat in socket k but was not recognised, so no record served it.
  uint32_t unrecognisedSockets = 0;
  // Disks that port alignment could not place in a socket: not run, no site's result; named in
  // the defect log as OffSocketText gives them.
  std::vector<std::string> offSocketDisks;
  bool stopped = false;                        // Stop was pressed during the run
  bool serialPortOpen = false;                 // the test handler is connected
  uint32_t disksUnderTest = 0;
  std::string siteMask;                        // the handler's; "0" at i: site i is not tested
};

// One socket of the run: whether it is one of the run's sites, and how it ended. A socket that
// no record served reads "not recognised" (code 23): an empty or unrecognised socket is never a
// pass.
struct RunSite {
  bool counted = false;
  SiteOutcome outcome{false, settings::rc::kNotRecognized};
};
// The sites of a run, by socket. With the handler's line open they are the sites it selected
// below the disks under test; without it the sockets whose disk ran and the unrecognised sockets
// below the disks under test. The handler's reply, the counters and the summary all read this.
std::array<RunSite, kRunPorts> RunSites(const RunResults& run);

// A disk beside the sockets, as the defect log and the summary name it: "Disk-%c at %s: not on a
// socket" with its port path ("port unknown" when the topology does not name one).
std::string OffSocketText(char letter, const std::string& portPath);

// The settings the end-of-run files read.
struct RunLogSettings {
  uint32_t LogMode = 0;
  uint32_t SummaryReport = 0;
  uint32_t TESTER_LOOP_TEST = 0;
  uint32_t loopCounter = 0;  // runs left of a loop test
  uint16_t VID = 0;
  uint16_t PID = 0;
  uint8_t FW_VERSION = 0;
  std::string flashText;          // [FEATURE_SETTING] FLASH as written
  uint32_t flashSizePerChipMB = 0;
};

// What the summary file names besides the counters.
struct SummaryHeader {
  std::string settingFile;   // "Program Name"
  std::string commandLine;   // "Test AP Ver"
  HandlerBatch batch;
  platform::LocalTime windowStart;
  std::string firstSerial;
  std::string lastSerial;
  std::vector<std::string> offSocketDisks;  // of the last run, as RunResults names them
};

// The steps of the end of a run, in their order.
void AppendDefectLog(const RunResults& run, const RunLogSettings& settings, const RunLogPlace& place);
void CountFinishedRun(const RunResults& run, RunCounters& counters);
void AppendLoopTestLog(const RunResults& run, const RunLogSettings& settings, const RunCounters& counters,
                       const RunLogPlace& place);
void CountResultCodes(const RunResults& run, RunCounters& counters);
// The summary file's text (with LF line ends), as written at the end of a run.
std::string SummaryText(const SummaryHeader& header, const RunLogSettings& settings, const RunCounters& counters);
void WriteSummaryLog(const SummaryHeader& header, const RunLogSettings& settings, const RunCounters& counters,
                     const RunLogPlace& place);

// All of the above in order; `handlerReply` is called between the loop-test log and the per-code
// counters when the handler's line is open.
void WriteRunEndRecords(const RunResults& run, const RunLogSettings& settings, const SummaryHeader& header,
                        RunCounters& counters, const RunLogPlace& place,
                        const std::function<void()>& handlerReply);

}  // namespace zql::mptool
