/*
 * Keeps the production records of a station: running totals, per-port counters that survive a
 * restart, and the text logs. At the end of a run WriteRunEndRecords calls the steps in a fixed
 * order, since later logs print totals that earlier steps have just raised. RunCounters is the
 * state they share, and RunSites is the one rule for which sockets count. UpdateRunCounters loads
 * or saves the stored part of that state and rolls the port counters over once a day. Places
 * without a log folder skip the log files, while the totals in memory go on.
 */
#include "mptool/run_logs.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "mptool/packed_setting.h"
#include "platform/bytes.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_format.h"
#include "settings/build_time_settings.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {


// Day file fields.
constexpr size_t kDayDateLengthSize = 1;
// The date length is stored in a single byte, so this is the longest date the day file can hold.
constexpr size_t kDayDateMax = 255;
constexpr size_t kDayWordSize = 4;
constexpr size_t kDayWordsAfterDate = 2 + kRunPorts;  // hour, run count, counters

// The packed setting's counters: kPackedCounterWidth characters per value.
constexpr size_t kPackedCounterWidth = 6;
constexpr size_t kPackedCountersMaxChars = 255;

constexpr size_t kSummaryRuleWidth = 86;
// Codes from here to kSummaryLastCodeWithText, both included, print a text of their own; higher
// codes are printed by group.
constexpr size_t kSummaryFirstCodeWithText = 1;
constexpr size_t kSummaryLastCodeWithText = 25;
// The partition builder's last code shares the DOS group in the window but not in the summary.
constexpr int kSummaryLastDosFormatCode = 40;

// Indexed by dayOfWeek, where 0 is Sunday. Months count from 1, so the table below is read at
// month - 1.
constexpr std::array<const char*, 7> kDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonthNames = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};

// Adds '\r' only where it is missing: "a\nb\r\n" becomes "a\r\nb\r\n", so text that already has
// CRLF passes unchanged.
std::string WithCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Logs grow by appending; a file written whole (the day counters, a summary) replaces the old one
// at once, so that a crash never leaves it half written.
bool WriteFile(const fs::path& path, std::string_view bytes, bool append) {
  if (!append) return platform::ReplaceFile(path, bytes);
  std::FILE* f = std::fopen(path.c_str(), append ? "ab" : "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands before the && so that the file is closed even after a short write. Its result
  // counts too, because buffered bytes may fail to reach the disk only at this point.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

// A log file that cannot be opened is skipped without a message.
void AppendLog(const RunLogPlace& place, std::string_view name, std::string_view text) {
  if (!place.logFolder) return;
  WriteFile(platform::FindFileNoCase(*place.logFolder / std::string(name)), WithCrlf(text), true);
}

// An empty file gives an empty vector and one that cannot be opened gives nullopt; callers check
// the size before they read fields.
std::optional<std::vector<uint8_t>> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "%d" as the counters of a packed setting are read: blanks, a sign, digits; none gives 0.
uint32_t ScanDecimalAt(std::string_view text, size_t at) {
  // Text shorter than the counter table gives 0 for the ports beyond its end.
  if (at >= text.size()) return 0;
  size_t i = at;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') v = v * 10 + static_cast<uint32_t>(text[i++] - '0');
  // The value is unsigned, so a minus sign wraps: "-3" gives 4294967293. Too many digits wrap as
  // well instead of stopping the scan.
  return negative ? 0u - v : v;
}

// Gives a key only in packed mode, with an active packed file whose checksum can be read. Without
// a key the counters are neither read from nor written to the config file.
std::optional<std::string> PackedCountersKeyOf(const RunLogPlace& place) {
  if (place.settingMode != kPackedSettingMode || !place.activePackedFile) return std::nullopt;
  auto checksum = PackedFileChecksum(*place.activePackedFile);
  if (!checksum) return std::nullopt;
  return PackedCountersKey(*checksum);
}

}  // namespace

// ---- The day file ----

std::vector<uint8_t> EncodeDayFile(const DayFile& day) {
  std::string_view date = day.dateText;
  if (date.size() > kDayDateMax) date = date.substr(0, kDayDateMax);
  // Sized exactly: one length byte, the date, then little-endian words for hour, run count and the
  // port counters. With a date of 20 characters the words start at offset 21. DecodeDayFile reads
  // the same layout, so the two must change together.
  std::vector<uint8_t> out(kDayDateLengthSize + date.size() + kDayWordsAfterDate * kDayWordSize);
  out[0] = static_cast<uint8_t>(date.size());
  std::copy(date.begin(), date.end(), out.begin() + kDayDateLengthSize);
  uint8_t* p = out.data() + kDayDateLengthSize + date.size();
  PutLe32(p, day.hour);
  PutLe32(p + kDayWordSize, day.runCount);
  for (size_t i = 0; i < kRunPorts; ++i) PutLe32(p + (2 + i) * kDayWordSize, day.portCounters[i]);
  return out;
}

std::optional<DayFile> DecodeDayFile(std::span<const uint8_t> bytes) {
  if (bytes.size() < kDayDateLengthSize) return std::nullopt;
  size_t length = bytes[0];
  // The length byte comes from the file, so the whole size is checked before the date or a word is
  // read. A file cut short gives nullopt, and bytes after the last counter are ignored.
  if (bytes.size() < kDayDateLengthSize + length + kDayWordsAfterDate * kDayWordSize) return std::nullopt;
  DayFile day;
  day.dateText.assign(bytes.begin() + kDayDateLengthSize, bytes.begin() + kDayDateLengthSize + length);
  const uint8_t* p = bytes.data() + kDayDateLengthSize + length;
  day.hour = GetLe32(p);
  day.runCount = GetLe32(p + kDayWordSize);
  for (size_t i = 0; i < kRunPorts; ++i) day.portCounters[i] = GetLe32(p + (2 + i) * kDayWordSize);
  return day;
}

// ---- Time texts ----

std::string LogTimeText(const platform::LocalTime& t) { return platform::TimestampText(t); }

std::string DayFileDateText(const platform::LocalTime& t) {
  // A day or month out of range gives an empty name rather than a read outside the table.
  const char* day = t.dayOfWeek >= 0 && t.dayOfWeek < 7 ? kDayNames[static_cast<size_t>(t.dayOfWeek)] : "";
  const char* month = t.month >= 1 && t.month <= 12 ? kMonthNames[static_cast<size_t>(t.month - 1)] : "";
  // This text is stored in the day file and later compared character by character with today's
  // text. A change of format would make a date stored earlier the same day look like another day.
  return FormatText("%s, %s %02d,%d", {day, month, t.day, t.year});
}

std::string SummaryDayText(const platform::LocalTime& t) {
  return FormatText("%04d%02d%02d", {t.year, t.month, t.day});
}

std::string SummaryTimeText(const platform::LocalTime& t) { return platform::SlashedTimestampText(t); }

// ---- The counters ----

std::string PackedCountersKey(uint32_t checksum) { return FormatText("KRX%08X_COUNTERS", {checksum}); }

// The checksum is taken from the last bytes of the file as stored, not computed over the contents.
// It names the counter entry, so packed files with different checksums keep separate counters.
std::optional<uint32_t> PackedFileChecksum(const fs::path& packedFile) {
  auto bytes = ReadFileBytes(platform::FindFileNoCase(packedFile));
  if (!bytes || bytes->size() < kKrxChecksumSize) return std::nullopt;
  return GetLe32(bytes->data() + bytes->size() - kKrxChecksumSize);
}

std::string CountsText(const RunCounters& counters) {
  return FormatText("Test=%ld\nPass=%ld\nFail=%ld", {counters.tested, counters.pass, counters.fail});
}

// With `read` the stored counts replace those in memory; without it the counts in memory are
// saved. Both ways first fetch the stored date and hour, then test for the roll-over, then stamp
// the current time.
CounterDisplay UpdateRunCounters(bool read, RunCounters& counters, const RunLogPlace& place) {
  platform::LocalTime now = platform::GetClock().Now();
  std::string today = DayFileDateText(now);

  std::optional<DayFile> stored;
  if (place.logFolder) {
    if (auto bytes = ReadFileBytes(platform::FindFileNoCase(*place.logFolder / kDayFileName))) {
      stored = DecodeDayFile(*bytes);
    }
  }
  // Date and hour are taken in both modes because the roll-over test needs the time of the last
  // save. The counts are taken only on a read, as a save would otherwise lose what the run has
  // just added.
  if (stored) {
    counters.storedDate = stored->dateText;
    counters.storedHour = stored->hour;
    if (read) {
      counters.runCount = stored->runCount;
      counters.portCounters = stored->portCounters;
    }
  } else {
    // With no usable day file, today at hour 0 stands in for the last save.
    counters.storedDate = today;
    counters.storedHour = 0;
    // Only a read starts from zero: counts raised during this process survive a day file that
    // cannot be written.
    if (read) {
      counters.runCount = 0;
      counters.portCounters.fill(0);
    }
  }

  std::optional<std::string> packedKey = PackedCountersKeyOf(place);
  // In packed mode the config file's counters replace those just taken from the day file. Without
  // a key the text stays empty and all ports start at 0.
  if (read && place.settingMode == kPackedSettingMode) {
    std::string text;
    if (packedKey) {
      text = platform::ReadProfileString(kKrxDatabaseSection, *packedKey, "", kPackedCountersMaxChars,
                                         place.configFile);
    }
    // Fields are found by position, not by comma: port 2 starts at character 12. This matches the
    // six characters per counter written by the save below.
    for (size_t i = 0; i < kRunPorts; ++i) counters.portCounters[i] = ScanDecimalAt(text, i * kPackedCounterWidth);
  }

  // Rolls over when the hour has come and the last save was before that hour or on another day. If
  // H is the hour, a save yesterday at H+2 rolls over today from H on, not earlier, and a save
  // today at H+1 prevents a second one.
  if (now.hour >= kDailyRollOverHour &&
      (counters.storedHour < static_cast<uint32_t>(kDailyRollOverHour) || counters.storedDate != today)) {
    // The run count is printed but runs on; only the port counters are set to 0, each after its
    // value has gone into the block.
    std::string block = FormatText("\n%s\n%6d:", {LogTimeText(now), counters.runCount});
    for (auto& c : counters.portCounters) {
      block += FormatText("%4d,", {c});
      c = 0;
    }
    block += "\n";
    AppendLog(place, kDailyLogName, block);
  }

  // Stamped only after the roll-over test, which would otherwise compare the current time with
  // itself.
  counters.storedDate = today;
  counters.storedHour = static_cast<uint32_t>(now.hour);

  // Only a save writes the day file and the packed counters; a read leaves both as they are.
  if (!read) {
    if (place.logFolder) {
      DayFile day{counters.storedDate, counters.storedHour, counters.runCount, counters.portCounters};
      auto bytes = EncodeDayFile(day);
      // The day file is binary, so it goes to WriteFile directly: WithCrlf would insert bytes
      // wherever a counter byte happens to equal '\n'.
      WriteFile(platform::FindFileNoCase(*place.logFolder / kDayFileName),
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
    }
    if (packedKey) {
      std::string text;
      // Left-aligned in five characters plus a comma, so 7 becomes "7    ," and fills one field of
      // kPackedCounterWidth.
      for (auto c : counters.portCounters) text += FormatText("%-5d,", {c});
      platform::WriteProfileString(kKrxDatabaseSection, *packedKey, text, place.configFile);
    }
  }
  return {counters.storedDate, CountsText(counters)};
}

CounterDisplay ResetRunCounters(RunCounters& counters, const RunLogPlace& place) {
  // Logged before the zeroing, because the line reports the totals that are about to go.
  AppendLog(place, kDailyLogName,
            FormatText("%ld DUTs been tested, %ld Pass, %ld Faill\nCounter Reset\n",
                       {counters.tested, counters.pass, counters.fail}));
  counters.runCount = 0;
  counters.tested = 0;
  counters.pass = 0;
  counters.fail = 0;
  // Saves at once, so that the cleared run count also replaces the one in the day file. The port
  // counters were not cleared above and are saved along with it.
  return UpdateRunCounters(false, counters, place);
}

// The number is padded to three digits, so 7 gives "-007"; from 1000 on the name just grows
// longer.
std::string SummaryFileName(const platform::LocalTime& today, int number) {
  return FormatText("SUMMARY_%s-%03d.log", {SummaryDayText(today), number});
}

// Finds the first free number of the day from 0 up: with 000, 001 and 003 present it gives 2. A
// failing existence check counts as free and ends the search.
int FindSummaryNumber(const fs::path& logFolder, const platform::LocalTime& today) {
  int n = 0;
  std::error_code ec;
  while (fs::exists(platform::FindFileNoCase(logFolder / SummaryFileName(today, n)), ec)) ++n;
  return n;
}

// ---- The end of a run ----

void AppendDefectLog(const RunResults& run, const RunLogSettings& settings, const RunLogPlace& place) {
  // Mode 0 writes nothing, not even the disks that were off a socket; in the other modes those
  // follow the port entries.
  if (settings.LogMode == 0) return;
  std::string text;
  // Mode 1 writes one row with the bad-block number of each port. Any other mode writes the ports'
  // summary lines and passes over empty ones.
  if (settings.LogMode == 1) {
    text = FormatText("\n%s\t", {LogTimeText(platform::GetClock().Now())});
    for (const auto& port : run.ports) text += FormatText("%4d ", {port.badBlocks});
  } else {
    for (const auto& port : run.ports) {
      if (!port.summaryLine.empty()) text += FormatText("\n%s", {port.summaryLine});
    }
  }
  for (const std::string& disk : run.offSocketDisks) text += FormatText("\n%s", {disk});
  AppendLog(place, kDefectLogName, text);
}

std::string OffSocketText(char letter, const std::string& portPath) {
  return FormatText("Disk-%c at %s: not on a socket", {std::string(1, letter), portPath.empty() ? "port unknown" : portPath});
}

// Turns port records into one outcome per socket and decides which sockets count. CountFinishedRun
// and CountResultCodes both use it, so totals and codes rest on the same choice.
std::array<RunSite, kRunPorts> RunSites(const RunResults& run) {
  std::array<RunSite, kRunPorts> sites{};
  std::array<bool, kRunPorts> ran{};
  for (const PortOutcome& port : run.ports) {
    // A record without a socket, or with one outside the table, has no site to go to and must not
    // index the arrays.
    if (!port.socket || *port.socket >= kRunPorts) continue;
    SiteOutcome& outcome = sites[*port.socket].outcome;
    // Two records on one socket (a disk whose port was guessed, and the disk that sits there):
    // the socket must not read as passed while one of them failed.
    if (!ran[*port.socket] || outcome.result == settings::rc::kOk) outcome = {true, port.result};
    ran[*port.socket] = true;
  }
  for (size_t socket = 0; socket < kRunPorts; ++socket) {
    const bool belowDuts = socket < run.disksUnderTest;
    if (run.serialPortOpen) {
      // With the serial port open the site mask decides, whether or not the socket has a record.
      sites[socket].counted = belowDuts && SiteSelected(run.siteMask, socket);
    } else {
      // Otherwise a socket counts if it has a record, or if its bit is set here and it lies below
      // disksUnderTest. With only bit 2 set and no record, socket 2 counts for four disks under
      // test but not for two.
      const bool unrecognised = (run.unrecognisedSockets >> socket & 1u) != 0;
      sites[socket].counted = ran[socket] || (unrecognised && belowDuts);
    }
  }
  return sites;
}

void CountFinishedRun(const RunResults& run, RunCounters& counters) {
  // A stopped run counts nothing: its disks were cut short, not tested.
  if (run.stopped) return;
  // Goes up once per run, while the totals below go up per counted socket: two passes and one
  // failure add 3 to tested, 2 to pass and 1 to fail.
  counters.runCount += 1;
  for (const RunSite& site : RunSites(run)) {
    if (!site.counted) continue;
    counters.tested += 1;
    if (site.outcome.result == settings::rc::kOk) {
      counters.pass += 1;
    } else {
      counters.fail += 1;
    }
  }
}

void AppendLoopTestLog(const RunResults& run, const RunLogSettings& settings, const RunCounters& counters,
                       const RunLogPlace& place) {
  if (settings.loopCounter == 0) return;
  // The counts are running totals, not those of this run alone, so CountFinishedRun must come
  // first for the line to include the run.
  std::string text = FormatText("\n%s\t%-6d\tCount:%-4d(P:%ld,F:%ld)\t",
                                {LogTimeText(platform::GetClock().Now()), settings.TESTER_LOOP_TEST, counters.tested,
                                 counters.pass, counters.fail});
  // Results are decimal and the flags after them hexadecimal: result 7 prints as "07 ", flag 0x1F
  // as "1F-".
  for (const auto& port : run.ports) text += FormatText("%02d ", {port.result});
  text += "\t(";
  for (auto flag : run.portFlags) text += FormatText("%02X-", {flag});
  text += ")";
  AppendLog(place, kLoopTestLogName, text);
}

void CountResultCodes(const RunResults& run, RunCounters& counters) {
  // Works per socket, not per record, so two records on one socket add one code.
  for (const RunSite& site : RunSites(run)) {
    if (site.counted) counters.codeCounters[site.outcome.result] += 1;
  }
}

// Builds the text with bare '\n'; WriteSummaryLog turns the line ends into CRLF.
std::string SummaryText(const SummaryHeader& header, const RunLogSettings& settings, const RunCounters& counters) {
  std::string out;
  auto line = [&out](std::string_view format, std::initializer_list<FormatArg> args) {
    out += FormatText(format, args);
  };
  const std::string opening(kSummaryRuleWidth, '>');
  const std::string rule(kSummaryRuleWidth, '=');
  const std::string closing(kSummaryRuleWidth, '<');

  out += opening + "\n";
  line("Program Name : %s\n", {header.settingFile});
  line("Test AP Ver : %s Ver %s\n", {header.commandLine, settings::kToolVersion});
  line("OP NUM : %s\n", {header.batch.opNum});
  line("SUB_Lot : %s\n", {header.batch.subLot});
  line("PC NUM : %s\n", {header.batch.pcNum});
  line("Handler NUM : %s\n", {header.batch.handlerNum});
  line("MID/OID(VID/PID) : %04X/%04X\n", {settings.VID, settings.PID});

  const uint8_t fw = settings.FW_VERSION;
  // The high half of the version byte picks the block: 0x93 gives 9 and the 9915T1/T2 lines.
  // Values below 0x10 share the blank block with 0, and halves without a case print none of these
  // lines.
  switch (fw == 0 ? 0 : fw >> 4) {
    case 0:
      out += "Root(H/W ver) : \nF/W : \nFlash Setting Database : \nISP1 : \n";
      break;
    case 0x8:
    case 0x9:
      out += fw >> 4 == 0x8 ? "Root(H/W ver) : 9915\n" : "Root(H/W ver) : 9915T1/T2\n";
      line("F/W : %02X\n", {fw});
      out += "Flash Setting Database : \nISP1 : \n";
      break;
    case 0xA:
      out += "Root(H/W ver) : 9917\n";
      line("F/W : %02X\n", {fw});
      out += "Flash Setting Database : \n";
      // Below 0xA2 the value is fixed at A1; from there on the lowest bit is cleared, so 0xA5
      // prints as A4.00.
      line("ISP1 : %02X.00\n", {fw < 0xA2 ? 0xA1 : (fw & 0xFE)});
      break;
    default:
      break;
  }
  out += "ISP2 : \nISP3 : \nISP4 : \nCard ISP : \nController type : \n";
  line("Flash type : %s\n", {settings.flashText});
  if (settings.flashSizePerChipMB != 0) {
    line("Card Size : %d (MB)\n", {settings.flashSizePerChipMB});
  } else {
    out += "Card Size : \n";
  }
  line("Start Time : %s \n", {SummaryTimeText(header.windowStart)});
  // The end time is the moment the text is built, so each rewrite of the summary moves it forward.
  line("End Time   : %s \n", {SummaryTimeText(platform::GetClock().Now())});
  line("Serial Number(Start) : %s\n", {header.firstSerial});
  line("Serial Number(End)   : %s\n", {header.lastSerial});
  out += rule + "\n";
  line("Total : %d     Pass : %d     Fail : %d\n\n", {counters.tested, counters.pass, counters.fail});
  out += rule + "\n";

  // Starts at 1, so code 0 gets no line, and codes that never occurred are left out.
  for (size_t code = 1; code < kResultCodeCount; ++code) {
    uint32_t n = counters.codeCounters[code];
    if (n == 0) continue;
    int c = static_cast<int>(code);
    if (code >= kSummaryFirstCodeWithText && code <= kSummaryLastCodeWithText) {
      line("%s  :  : Total = %d\n", {settings::ResultCodeSummaryText(c), n});
      continue;
    }
    settings::SummaryGroup group = settings::ResultCodeSummaryGroup(c);
    // Must come before the switch: a DosFormat code of 41 or more then takes the default line
    // instead of the DOS one.
    if (group == settings::SummaryGroup::DosFormat && c > kSummaryLastDosFormatCode) group = settings::SummaryGroup::Unknown;
    switch (group) {
      case settings::SummaryGroup::DosFormat:
        line("%02d. DOS Format Error                             :  : Total = %d\n", {c, n});
        break;
      case settings::SummaryGroup::IspInstall:
        line("%02d. ISP code install failed                      :  : Total = %d\n", {c, n});
        break;
      case settings::SummaryGroup::ChipNotSupported:
        // Prints a fixed "FF" in place of the code, so the count is the only argument.
        line("FF. Chip does not supported                      :  : Total = %d\n", {n});
        break;
      default:
        line("%02d. Unknow Error                                 :  : Total = %d\n", {c, n});
        break;
    }
  }
  for (const std::string& disk : header.offSocketDisks) line("%s\n", {disk});
  out += closing + "\n";
  return out;
}

// A summary with the same day and number replaces the earlier one. It is built from running
// totals, so the newer text also covers the runs before it.
void WriteSummaryLog(const SummaryHeader& header, const RunLogSettings& settings, const RunCounters& counters,
                     const RunLogPlace& place) {
  if (settings.SummaryReport == 0 || !place.logFolder) return;
  fs::path path = platform::FindFileNoCase(*place.logFolder /
                                           SummaryFileName(platform::GetClock().Now(), counters.summaryNumber));
  WriteFile(path, WithCrlf(SummaryText(header, settings, counters)), false);
}

// The order matters: the totals are raised before the loop-test line prints them and before the
// handler reply, and the result codes are counted before the summary lists them.
void WriteRunEndRecords(const RunResults& run, const RunLogSettings& settings, const SummaryHeader& header,
                        RunCounters& counters, const RunLogPlace& place,
                        const std::function<void()>& handlerReply) {
  AppendDefectLog(run, settings, place);
  CountFinishedRun(run, counters);
  AppendLoopTestLog(run, settings, counters, place);
  // The callback may be empty, and calling an empty std::function throws, so it is tested along
  // with the open port.
  if (run.serialPortOpen && handlerReply) handlerReply();
  CountResultCodes(run, counters);
  WriteSummaryLog(header, settings, counters, place);
}

}  // namespace zql::mptool
