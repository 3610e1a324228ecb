/*
 * Checks when the run counters change and what the run-end logs hold, by reading back files
 * written to a temporary folder under a fixed clock. The codec and counting tests work on values
 * in memory; the fixture tests call the update, reset, append or end-of-run functions first and
 * then compare the text on disk. A RunCounters object carries state from call to call, and a fresh
 * one stands for a newly started process that has to load what was stored. Several tests share the
 * results from FixedRun, so a change to one of its records shifts the expected text of the defect,
 * loop and summary logs together.
 */
#include "mptool/run_logs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/profile.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
using platform::LocalTime;

// Binary mode keeps the carriage returns, which the expected texts include. A file that does not
// exist gives an empty string, and the roll-over test relies on that when no daily log was
// written.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening the stream truncates, so a second call on the same path replaces the file instead of
// adding to it.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts a carriage return before each line feed, so expected texts can be written with bare line
// feeds. Text that already has CRLF ends would come out with two carriage returns.
std::string Crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A log folder of its own and a fixed clock for every test.
class RunLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name makes the folder name, so tests of this fixture do not see one
    // another's logs. An aborted earlier run can leave the folder behind, hence the removal before
    // it is created.
    dir_ = fs::temp_directory_path() /
           ("zql_runlogs_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    place_.logFolder = dir_;
    place_.configFile = dir_ / "CFG1.INI";
    // Expected texts across the tests follow from this moment: "Monday, March 16,2026" in the day
    // file, 09:15:30 in the logs and 20260316 in the summary names. Changing it means changing
    // them.
    SetTime({2026, 3, 16, 9, 15, 30});  // a Monday
  }
  void TearDown() override {
    // The clock is set for the whole process, so the fake one must not stay in place for tests
    // that run after this one.
    platform::SetClock(nullptr);
    fs::remove_all(dir_);
  }
  // Installs a new fake clock instead of moving the old one, so a test can go back in time as
  // easily as forward.
  void SetTime(LocalTime t) { platform::SetClock(std::make_shared<platform::FakeClock>(t)); }
  fs::path File(std::string_view name) const { return dir_ / std::string(name); }
  // A day file already updated today after eight, so that no roll-over gets in the way.
  void StoredToday(uint32_t runCount = 0) {
    // The date must match the clock's date text to the character, with no space after the second
    // comma, or the stored day counts as another date. Hour 9 is past the limit of eight, so
    // neither reason for a roll-over holds.
    WriteBytes(File(kDayFileName), EncodeDayFile({"Monday, March 16,2026", 9, runCount, {}}));
  }

  fs::path dir_;
  // SetUp fills in just the two paths. Tests of packed settings add the setting mode and the
  // packed file themselves.
  RunLogPlace place_;
};

// ---- Day file ----

TEST(DayFileCodec, FieldsAtTheirOffsets) {
  DayFile day;
  day.dateText = "Monday, March 16,2026";
  day.hour = 9;
  // Four different bytes, so a wrong byte order or a shifted field cannot give the same result by
  // chance.
  day.runCount = 0x01020304;
  for (size_t i = 0; i < kRunPorts; ++i) day.portCounters[i] = static_cast<uint32_t>(i + 1);
  // The last counter has its top bit set, which shows that the value survives as unsigned 32 bits
  // and that the final four bytes of the file belong to it.
  day.portCounters[15] = 0xA0B0C0D0;

  auto bytes = EncodeDayFile(day);
  const size_t L = day.dateText.size();
  // One length byte, the text, hour and run count of four bytes each, then 16 counters of four
  // bytes. With the 21 characters of this date that is 1 + 21 + 4 + 4 + 64 = 94 bytes.
  ASSERT_EQ(bytes.size(), 1 + L + 4 + 4 + 16 * 4);
  EXPECT_EQ(bytes[0], L);
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 1 + static_cast<long>(L)), day.dateText);
  // The hour starts right after the text at 1 + L = 22 and the run count at 26, both low byte
  // first. The counters therefore begin at 9 + L = 30, and the last one at 90.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1 + static_cast<long>(L), bytes.begin() + 9 + static_cast<long>(L)),
            (std::vector<uint8_t>{9, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(GetLe32(bytes.data() + 9 + L), 1u);
  EXPECT_EQ(GetLe32(bytes.data() + 9 + L + 15 * 4), 0xA0B0C0D0u);
  EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 4, bytes.end())), (std::vector<uint8_t>{0xD0, 0xC0, 0xB0, 0xA0}));

  auto back = DecodeDayFile(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dateText, day.dateText);
  EXPECT_EQ(back->hour, 9u);
  EXPECT_EQ(back->runCount, day.runCount);
  EXPECT_EQ(back->portCounters, day.portCounters);

  // Every cut short of the last field is refused, whatever it cuts.
  for (size_t keep : {size_t{0}, size_t{1}, size_t{1} + L, bytes.size() - 1}) {
    EXPECT_FALSE(DecodeDayFile(std::span(bytes.data(), keep))) << keep;
  }
}

TEST(DayFileCodec, OverlongDateIsCutToWhatItsLengthByteHolds) {
  DayFile day;
  // A length of 300 stored in one byte by plain truncation would read 300 - 256 = 44, and the
  // fields after the text would then be looked for in the wrong place. Cutting the text to 255
  // keeps length and content in step.
  day.dateText.assign(300, 'x');
  auto bytes = EncodeDayFile(day);
  EXPECT_EQ(bytes[0], 255);
  auto back = DecodeDayFile(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->dateText.size(), 255u);
}

TEST(LogTimeTexts, Formats) {
  // The weekday is given by hand because these functions get a LocalTime directly, with no clock
  // in between to supply it.
  struct Case {
    LocalTime t;
    const char* date;
  };
  // dayOfWeek as the clock reports it (0 = Sunday)
  const Case cases[] = {
      {{2026, 3, 16, 9, 5, 7, 0, 1}, "Monday, March 16,2026"},
      {{2026, 1, 2, 0, 0, 0, 0, 5}, "Friday, January 02,2026"},
      {{2025, 12, 28, 23, 59, 59, 0, 0}, "Sunday, December 28,2025"},
  };
  // The second case has a one-digit day, which the date text pads to "02".
  for (const auto& c : cases) EXPECT_EQ(DayFileDateText(c.t), c.date);
  // Month, day, hour, minute and second all have one digit here, so a missing zero in one of the
  // three formats would show.
  LocalTime t{2026, 3, 6, 7, 5, 9, 0, 5};
  EXPECT_EQ(LogTimeText(t), "2026-03-06 07:05:09");
  EXPECT_EQ(SummaryTimeText(t), "2026/03/06 07:05:09");
  EXPECT_EQ(SummaryDayText(t), "20260306");
}

// ---- Counters and the daily roll-over ----

TEST_F(RunLogsTest, WriteThenReadCarriesRunCountAndPortCounters) {
  // The stored run count of 99 differs from the 7 in memory, so a write that loaded the old file
  // first would be noticed.
  StoredToday(99);
  RunCounters c;
  c.runCount = 7;
  for (size_t i = 0; i < kRunPorts; ++i) c.portCounters[i] = static_cast<uint32_t>(10 * i);
  c.tested = 3;
  c.pass = 2;
  c.fail = 1;
  // With false as first argument the counters in memory are the source and the day file is the
  // target. With true, as further down, the stored values are loaded into the counters.
  auto shown = UpdateRunCounters(false, c, place_);
  EXPECT_EQ(shown.testerDate, "Monday, March 16,2026");
  EXPECT_EQ(shown.counts, "Test=3\nPass=2\nFail=1");
  EXPECT_EQ(c.runCount, 7u);  // a write keeps the process's own counts
  EXPECT_EQ(c.portCounters[15], 150u);

  // The hour written is that of the clock, 9, and the rest comes from the counters. Comparing with
  // EncodeDayFile ties the file to the layout checked by the codec tests.
  DayFile expected{"Monday, March 16,2026", 9, 7, c.portCounters};
  auto raw = ReadText(File(kDayFileName));
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), EncodeDayFile(expected));

  // An empty RunCounters plays the restarted process: what it holds after the call can only come
  // from the day file.
  RunCounters fresh;
  UpdateRunCounters(true, fresh, place_);
  EXPECT_EQ(fresh.runCount, 7u);
  EXPECT_EQ(fresh.portCounters, c.portCounters);
  EXPECT_EQ(fresh.storedHour, 9u);
  // The stored day is today with an hour past eight, so neither call may start a daily log.
  EXPECT_FALSE(fs::exists(File(kDailyLogName)));
}

// A roll-over needs two things: the clock at eight or later, and a stored day that is either
// another date or was stored before eight. The pairs at 07:59 and 08:00 pin the limit itself, and
// a missing day file counts as due.
TEST_F(RunLogsTest, DailyRollOverAtEightAndOnANewDate) {
  struct Case {
    const char* name;
    bool dayFile;
    const char* storedDate;
    uint32_t storedHour;
    LocalTime now;
    // True when the call should append a block to the daily log and zero the port counters.
    bool block;
  };
  const Case cases[] = {
      {"same day, stored before eight, now 08:00", true, "Monday, March 16,2026", 7, {2026, 3, 16, 8, 0, 0}, true},
      {"same day, stored before eight, now 07:59", true, "Monday, March 16,2026", 7, {2026, 3, 16, 7, 59, 0}, false},
      {"same day, already after eight", true, "Monday, March 16,2026", 9, {2026, 3, 16, 17, 0, 0}, false},
      {"new date after eight", true, "Sunday, March 15,2026", 9, {2026, 3, 16, 8, 30, 0}, true},
      {"new date before eight", true, "Sunday, March 15,2026", 9, {2026, 3, 16, 7, 59, 59}, false},
      {"no day file yet, after eight", false, "", 0, {2026, 3, 16, 9, 0, 0}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The cases share one folder, so a daily log or day file left by the case before would decide
    // the outcome of this one.
    fs::remove(File(kDailyLogName));
    fs::remove(File(kDayFileName));
    std::array<uint32_t, kRunPorts> counters{};
    for (size_t i = 0; i < kRunPorts; ++i) counters[i] = static_cast<uint32_t>(i + 1);
    // Five digits in a column of four: the number has to widen the column, not lose a digit.
    counters[15] = 12345;
    if (tc.dayFile) WriteBytes(File(kDayFileName), EncodeDayFile({tc.storedDate, tc.storedHour, 42, counters}));
    SetTime(tc.now);

    RunCounters c;
    // The call first loads the stored counters and then rolls them over, so the block shows the
    // values of the day that ended.
    UpdateRunCounters(true, c, place_);
    if (tc.block) {
      // A blank line comes first, then the time, then the run count right-aligned in six places:
      // four spaces before 42, five before 0. Without a day file there is nothing to load, so the
      // count and the counters are zeros.
      std::string expected = "\n" + LogTimeText(tc.now) + (tc.dayFile ? "\n    42:" : "\n     0:");
      for (size_t i = 0; i < kRunPorts; ++i) {
        if (!tc.dayFile) {
          expected += "   0,";
        } else if (i == 15) {
          expected += "12345,";
        } else {
          char buf[8];
          // Port numbers up to 15 take four places, so with the comma and the end byte six of the
          // eight bytes are used. The wider 12345 of the last port is handled above.
          std::snprintf(buf, sizeof buf, "%4zu,", i + 1);
          expected += buf;
        }
      }
      expected += "\n";
      EXPECT_EQ(ReadText(File(kDailyLogName)), Crlf(expected));
      // The log gets the counters first and the memory is zeroed afterwards. In the other order
      // the block would hold nothing but zeros.
      EXPECT_EQ(c.portCounters, (std::array<uint32_t, kRunPorts>{}));
    } else {
      EXPECT_FALSE(fs::exists(File(kDailyLogName)));
      // No roll-over means the loaded counters stay as stored, ready to go on counting.
      EXPECT_EQ(c.portCounters, counters);
    }
    // The run count is not part of the roll-over.
    EXPECT_EQ(c.runCount, tc.dayFile ? 42u : 0u);
    // The stored hour follows the clock even when nothing rolls over. After a call at 07:59 it is
    // 7, which is what makes the roll-over due once eight has passed, as in the first case.
    EXPECT_EQ(c.storedHour, static_cast<uint32_t>(tc.now.hour));

    // Once rolled over, the same day does not roll again.
    UpdateRunCounters(false, c, place_);
    // In the cases without a block the file does not exist and this is an empty string, so the
    // comparison below also shows that nothing was started late.
    std::string once = ReadText(File(kDailyLogName));
    UpdateRunCounters(false, c, place_);
    EXPECT_EQ(ReadText(File(kDailyLogName)), once);
  }
}

TEST_F(RunLogsTest, ResetLogsTheCountsAndZeroesThem) {
  RunCounters c;
  c.runCount = 5;
  c.tested = 9;
  c.pass = 8;
  c.fail = 1;
  // Without a day file from today the reset could also write a roll-over block, and the exact
  // comparison of the daily log would fail.
  StoredToday();
  // The old totals go to the log before they are zeroed, while the returned text already shows the
  // new zeros.
  auto shown = ResetRunCounters(c, place_);
  EXPECT_EQ(shown.counts, "Test=0\nPass=0\nFail=0");
  // Compared byte for byte, the spelling of the log text included.
  EXPECT_EQ(ReadText(File(kDailyLogName)), "9 DUTs been tested, 8 Pass, 1 Faill\r\nCounter Reset\r\n");
  // DecodeDayFile works on bytes while ReadText gives a string, so the lambda copies the one into
  // the other.
  auto day = DecodeDayFile([&] {
    auto s = ReadText(File(kDayFileName));
    return std::vector<uint8_t>(s.begin(), s.end());
  }());
  ASSERT_TRUE(day);
  // The run count of 5 must be cleared on disk too, or the next start would bring it back.
  EXPECT_EQ(day->runCount, 0u);
}

// The counters of a packed setting are kept beside its registration entry, never over it.
TEST_F(RunLogsTest, PackedSettingCountersUseAKeyOfTheirOwn) {
  const uint32_t checksum = 0x0012ABCD;
  fs::path krx = File("PRODUCT.KRX");
  // The checksum is the last four bytes of the packed file, low byte first: CD AB 12 00 reads as
  // 0x0012ABCD. The five bytes before it do not matter here.
  WriteBytes(krx, {1, 2, 3, 4, 5, 0xCD, 0xAB, 0x12, 0x00});
  // The registration entry's key is KRX followed by the checksum as eight hexadecimal digits. The
  // counters use the same key with a suffix, so both entries sit in one section.
  const std::string registration = "KRX0012ABCD";
  // Stands for an entry that must outlive the counter updates; it is read back unchanged after the
  // first write.
  ASSERT_TRUE(platform::WriteProfileString("KRX Database", registration, "scrambled~entry", place_.configFile));
  place_.settingMode = kPackedSettingMode;
  place_.activePackedFile = krx;
  EXPECT_EQ(PackedCountersKey(checksum), "KRX0012ABCD_COUNTERS");

  StoredToday();
  RunCounters c;
  for (size_t i = 0; i < kRunPorts; ++i) c.portCounters[i] = static_cast<uint32_t>(i * 7);
  // Columns are five wide and left-aligned, each closed by a comma. Six digits push the comma one
  // place on, so a reader has to split at commas and not at fixed positions.
  c.portCounters[3] = 123456;  // wider than its column
  UpdateRunCounters(false, c, place_);

  EXPECT_EQ(platform::ReadProfileString("KRX Database", registration, "", 255, place_.configFile), "scrambled~entry");
  std::string stored = platform::ReadProfileString("KRX Database", PackedCountersKey(checksum), "", 255,
                                                   place_.configFile);
  EXPECT_EQ(stored,
            "0    ,7    ,14   ,123456,28   ,35   ,42   ,49   ,56   ,63   ,70   ,77   ,84   ,91   ,98   ,105  ,");

  // On the next start the counters come from the packed setting, not from the day file.
  platform::WriteProfileString("KRX Database", PackedCountersKey(checksum),
                               "5    ,6    ,-1   ,", place_.configFile);
  RunCounters next;
  // The true makes this a start: the counters are parsed from the text written just above, not
  // taken over from c.
  UpdateRunCounters(true, next, place_);
  EXPECT_EQ(next.portCounters[0], 5u);
  EXPECT_EQ(next.portCounters[1], 6u);
  // The text holds a negative number, which lands in the unsigned counter as its 32-bit pattern:
  // -1 becomes 0xFFFFFFFF.
  EXPECT_EQ(next.portCounters[2], 0xFFFFFFFFu);
  // The text has three values for 16 ports. The remaining counters become zero; a short text is no
  // error.
  EXPECT_EQ(next.portCounters[3], 0u);  // beyond the text
  EXPECT_EQ(next.portCounters[15], 0u);

  // Outside packed-setting mode the configuration file is left alone.
  place_.settingMode = 1;
  // The counters in c differ from the text just stored, so a write in this mode would change the
  // file and be caught.
  std::string before = ReadText(place_.configFile);
  UpdateRunCounters(false, c, place_);
  EXPECT_EQ(ReadText(place_.configFile), before);
}

TEST_F(RunLogsTest, PackedSettingWithoutCountersStartsFromZero) {
  // The day file holds port counters 1, 2 and 3, so a fallback to it would show as values other
  // than zero.
  WriteBytes(File(kDayFileName), EncodeDayFile({"Monday, March 16,2026", 9, 3, {1, 2, 3}}));
  fs::path krx = File("A.KRX");
  // The last four bytes give the checksum 0x44332211, for which the configuration file has no
  // counters.
  WriteBytes(krx, {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44});
  place_.settingMode = kPackedSettingMode;
  place_.activePackedFile = krx;
  RunCounters c;
  UpdateRunCounters(true, c, place_);
  // The run count still comes from the day file. Packed-setting mode redirects the port counters
  // alone.
  EXPECT_EQ(c.runCount, 3u);
  EXPECT_EQ(c.portCounters, (std::array<uint32_t, kRunPorts>{}));
}

// ---- End of a run ----

RunResults FixedRun() {
  // Gives five filled records: sockets 0 and 2 pass, 1 and 3 fail, and record 9 has no socket. So
  // the tests expect 4 tested, 2 passed and 2 failed, although the record without a socket carries
  // a good result too.
  RunResults run;
  run.ports[0] = {settings::rc::kOk, 3, "2026-03-16 09:15:00\tPort-1:  1000.0MB\t  990/1000  \t   10\t  2000000 sectors = 1024000000 bytes", 0};
  run.ports[1] = {settings::rc::kTooManyBadBlocks, 120, "", 1};
  run.ports[2] = {settings::rc::kOk, 0, "line of port 3", 2};
  run.ports[3] = {settings::rc::kFinalFileSystem, 5, "", 3};
  run.ports[9] = {settings::rc::kOk, 77, "", std::nullopt};  // did not run: logged, never counted
  run.portFlags.fill(0xFF);
  // One flag differs from the rest, so the loop test log shows whether the flags come out in
  // record order.
  run.portFlags[1] = 0xBF;
  return run;
}

TEST_F(RunLogsTest, DefectLogByLogMode) {
  RunResults run = FixedRun();
  RunLogSettings s;

  // Mode 0 writes nothing, mode 1 one line of defect counts, and mode 2 the summary lines of the
  // records.
  s.LogMode = 0;
  AppendDefectLog(run, s, place_);
  EXPECT_FALSE(fs::exists(File(kDefectLogName)));

  s.LogMode = 1;
  AppendDefectLog(run, s, place_);
  // An entry starts with its line break instead of ending with one, so the file opens with an
  // empty line. Each count takes four places and a space, and the 77 of the record without a
  // socket is in its column.
  EXPECT_EQ(ReadText(File(kDefectLogName)),
            "\r\n2026-03-16 09:15:30\t   3  120    0    5    0    0    0    0    0   77    0    0    0    0    0    0 ");

  // The log is appended to, so the mode 1 line has to go before the whole file can be compared
  // again.
  fs::remove(File(kDefectLogName));
  s.LogMode = 2;
  AppendDefectLog(run, s, place_);
  // Records with an empty summary line are passed over and leave no blank line: two of the sixteen
  // appear.
  EXPECT_EQ(ReadText(File(kDefectLogName)), "\r\n" + run.ports[0].summaryLine + "\r\nline of port 3");
}

TEST_F(RunLogsTest, LoopTestLogLine) {
  RunResults run = FixedRun();
  RunLogSettings s;
  s.TESTER_LOOP_TEST = 50;
  // The totals in the line come from these counters, not from the run, which by itself would give
  // 4, 2 and 2.
  RunCounters c;
  c.tested = 12;
  c.pass = 10;
  c.fail = 2;

  // A loop counter of zero means no loop test is going on, so no file may appear.
  s.loopCounter = 0;
  AppendLoopTestLog(run, s, c, place_);
  EXPECT_FALSE(fs::exists(File(kLoopTestLogName)));

  s.loopCounter = 3;
  AppendLoopTestLog(run, s, c, place_);
  // The setting 50 is printed, not the loop counter 3. Result codes are decimal with at least two
  // digits, so 114 takes three, and the flags are hexadecimal with a dash after each one, the last
  // included.
  EXPECT_EQ(ReadText(File(kLoopTestLogName)),
            "\r\n2026-03-16 09:15:30\t50    \tCount:12  (P:10,F:2)\t"
            "00 07 00 114 00 00 00 00 00 00 00 00 00 00 00 00 \t("
            "FF-BF-FF-FF-FF-FF-FF-FF-FF-FF-FF-FF-FF-FF-FF-FF-)");
}

// A stopped run raises neither the run count nor the tested, pass or fail counts; the defect log
// and the per-code counters still record it.
TEST_F(RunLogsTest, StoppedRunCountsNoDisks) {
  struct Case {
    bool stopped;
    uint32_t runs, tested, pass, fail;
  };
  for (const Case& tc : {Case{false, 1, 4, 2, 2}, Case{true, 0, 0, 0, 0}}) {
    SCOPED_TRACE(tc.stopped ? "stopped" : "complete");
    // Both cases use one folder, so without this the log of the complete run would satisfy the
    // check for the stopped one.
    fs::remove(File(kDefectLogName));
    RunResults run = FixedRun();
    run.stopped = tc.stopped;
    RunLogSettings s;
    s.LogMode = 1;
    RunCounters c;
    WriteRunEndRecords(run, s, {}, c, place_, nullptr);
    EXPECT_EQ(c.runCount, tc.runs);
    EXPECT_EQ(c.tested, static_cast<int32_t>(tc.tested));
    EXPECT_EQ(c.pass, static_cast<int32_t>(tc.pass));
    EXPECT_EQ(c.fail, static_cast<int32_t>(tc.fail));
    EXPECT_TRUE(fs::exists(File(kDefectLogName)));
    // Records 0 and 2. The good result in record 9 is left out because it has no socket.
    EXPECT_EQ(c.codeCounters[settings::rc::kOk], 2u);
    EXPECT_EQ(c.codeCounters[settings::rc::kTooManyBadBlocks], 1u);
    EXPECT_EQ(c.codeCounters[settings::rc::kFinalFileSystem], 1u);
  }
}

TEST_F(RunLogsTest, HandlerReplyComesAfterTheCountsAndBeforeTheCodeCounters) {
  RunResults run = FixedRun();
  RunLogSettings s;
  RunCounters c;
  int calls = 0;
  // The lambda holds c by reference and so sees the counters as they stand at the moment of the
  // call: the totals already raised, the code counters still zero.
  auto reply = [&] {
    ++calls;
    EXPECT_EQ(c.tested, 4);
    EXPECT_EQ(c.codeCounters[settings::rc::kOk], 0u);
  };
  WriteRunEndRecords(run, s, {}, c, place_, reply);
  EXPECT_EQ(calls, 0);  // no handler line

  run.serialPortOpen = true;
  run.disksUnderTest = 4;
  // The first call raised the totals and the code counters. They must start from zero again, or
  // the values checked inside the lambda would be those of two runs.
  c = RunCounters{};
  WriteRunEndRecords(run, s, {}, c, place_, reply);
  EXPECT_EQ(calls, 1);
}

TEST(CountResultCodes, WhichSitesCount) {
  struct Case {
    const char* name;
    bool serial;
    // Sets how many records get a socket; the others keep none and so count as not run.
    uint32_t ran;  // records 0 to ran - 1 served the sockets of their own number
    uint32_t dut;
    const char* mask;
    uint32_t unrecognised;
    uint32_t ok, failures, notRecognised;
  };
  // In the second case bits 2, 5 and 6 are set with six disks under test: sockets 2 and 5 count, 6
  // lies beyond. In the last, the mask 0110 picks sites 1 and 2, which hold the format error and a
  // good disk, so the failure on site 3 is skipped.
  const Case cases[] = {
      {"no handler: the records that ran", false, 3, 1, "0000", 0, 2, 1, 0},
      {"no handler: unrecognised sockets below the disks under test", false, 2, 6, "", 0b1100100, 1, 1, 2},
      {"handler: every selected site below the disks under test", true, 1, 3, "", 0, 1, 0, 2},
      {"handler: sites masked out are skipped", true, 16, 4, "0110", 0, 1, 1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunResults run;
    for (uint32_t i = 0; i < tc.ran; ++i) run.ports[i].socket = i;
    // The two failures are set whether or not the record ran. In the first case record 3 has no
    // socket, so its failure must not be counted.
    run.ports[1].result = settings::rc::kDosFormat;
    run.ports[3].result = settings::rc::kNotSupported;
    run.serialPortOpen = tc.serial;
    run.unrecognisedSockets = tc.unrecognised;
    run.disksUnderTest = tc.dut;
    run.siteMask = tc.mask;
    RunCounters c;
    CountResultCodes(run, c);
    EXPECT_EQ(c.codeCounters[settings::rc::kOk], tc.ok);
    EXPECT_EQ(c.codeCounters[settings::rc::kDosFormat] + c.codeCounters[settings::rc::kNotSupported], tc.failures);
    EXPECT_EQ(c.codeCounters[settings::rc::kNotRecognized], tc.notRecognised);
  }
}

// With port alignment the records follow enumeration order, not the sockets: every site speaks
// of the disk in its socket, and the reply, the counters and the summary agree.
TEST(RunSites, EachSocketSpeaksOfItsOwnDisk) {
  RunResults run;
  run.ports[0] = {settings::rc::kOk, 0, "", 0};
  run.ports[1] = {settings::rc::kWrongProductName, 0, "", 1};
  run.ports[2] = {settings::rc::kOk, 0, "", 3};  // socket 3 stays empty, the third disk sits in socket 4
  run.disksUnderTest = 16;
  run.siteMask = "1111000000000000";
  run.serialPortOpen = true;

  // The result is indexed by socket, not by record: the third record shows up at index 3, and
  // index 2 is left without a disk.
  const auto sites = RunSites(run);
  std::array<SiteOutcome, kHandlerSites> outcomes{};
  for (size_t i = 0; i < kHandlerSites; ++i) outcomes[i] = sites[i].outcome;
  // The mask selects four sites: 00 for the good disk, 12 for the wrong product name, 23 for the
  // empty socket and 00 for the disk moved one socket on. The twelve sites outside the mask answer
  // FF.
  EXPECT_EQ(EndOfTestReply(outcomes, 16, run.siteMask),
            "@TEST_DONE 1 00 12 23 00 FF FF FF FF FF FF FF FF FF FF FF FF +");

  RunCounters c;
  CountFinishedRun(run, c);
  CountResultCodes(run, c);
  // The empty but selected socket is counted as tested and failed, so four sites are tested
  // although three records ran.
  EXPECT_EQ(c.tested, 4);
  EXPECT_EQ(c.pass, 2);
  EXPECT_EQ(c.fail, 2);
  EXPECT_EQ(c.codeCounters[settings::rc::kNotRecognized], 1u);
  EXPECT_EQ(c.codeCounters[settings::rc::kWrongProductName], 1u);
  const std::string summary = SummaryText({}, {}, c);
  EXPECT_NE(summary.find("Total : 4     Pass : 2     Fail : 2\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("23. Disk not been recognized"), std::string::npos) << summary;

  // Two records on one socket: the socket does not pass while one of them failed.
  run.ports[3] = {settings::rc::kOk, 0, "", 1};
  // The good result comes in the later record, so taking the last record of a socket would wrongly
  // let it pass.
  EXPECT_EQ(RunSites(run)[1].outcome.result, settings::rc::kWrongProductName);
}

// Without the handler's line, a disk that sat in its socket but failed recognition is one of the
// run's disks: counted as a failure with code 23 (below the disks under test only).
TEST_F(RunLogsTest, UnrecognisedDiskCountsInTheSummaryWithoutTheHandler) {
  RunResults run;
  run.ports[0] = {settings::rc::kOk, 0, "", 0};
  run.ports[1] = {settings::rc::kOk, 0, "", 2};
  run.ports[2] = {settings::rc::kOk, 0, "", 3};
  // The bits stand for sockets counted from 0. Bit 1 lies below the four disks under test and
  // raises the failures by one; bit 9 does not.
  run.unrecognisedSockets = 1u << 1 | 1u << 9;  // socket 10 lies beyond the disks under test
  run.disksUnderTest = 4;
  RunLogSettings s;
  s.SummaryReport = 1;
  RunCounters c;
  WriteRunEndRecords(run, s, {}, c, place_, nullptr);
  // Three records that passed and one unrecognised socket make 4 tested.
  EXPECT_EQ(c.tested, 4);
  EXPECT_EQ(c.pass, 3);
  EXPECT_EQ(c.fail, 1);
  // No summary of this day is in the folder yet, so the file is number 000.
  const std::string summary = ReadText(File("SUMMARY_20260316-000.log"));
  EXPECT_NE(summary.find("Total : 4     Pass : 3     Fail : 1\r\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find(settings::ResultCodeSummaryText(settings::rc::kNotRecognized) + "  :  : Total = 1\r\n"), std::string::npos)
      << summary;
}

// ---- Summary file ----

TEST_F(RunLogsTest, SummaryNumberIsTheFirstFreeOfTodayAndStaysForTheProcess) {
  std::ofstream(File("SUMMARY_20260316-000.log")) << "x";
  // Letter case differs in both the name and the extension, and the number still counts as taken.
  // Otherwise two files could differ in case alone.
  std::ofstream(File("summary_20260316-001.LOG")) << "x";
  std::ofstream(File("SUMMARY_20260315-002.log")) << "x";  // another day
  LocalTime today = platform::GetClock().Now();
  EXPECT_EQ(FindSummaryNumber(dir_, today), 2);

  RunCounters c;
  // The number is kept in the counters, so both writes below go to the same file although that
  // file makes its own number taken.
  c.summaryNumber = 2;
  RunLogSettings s;
  s.SummaryReport = 1;
  WriteSummaryLog({}, s, c, place_);
  std::string first = ReadText(File("SUMMARY_20260316-002.log"));
  c.tested = 100;
  WriteSummaryLog({}, s, c, place_);
  std::string second = ReadText(File("SUMMARY_20260316-002.log"));
  EXPECT_NE(first, second);
  // The total goes from "0" to "100", two characters more. An appended report would about double
  // the size.
  EXPECT_EQ(second.size(), first.size() + 2);  // "Total : 100" rewrites the file, not appends
  // A search made now skips 002, which shows why the number must not be looked up again for each
  // write.
  EXPECT_EQ(FindSummaryNumber(dir_, today), 3);

  s.SummaryReport = 0;
  c.summaryNumber = 3;
  WriteSummaryLog({}, s, c, place_);
  EXPECT_FALSE(fs::exists(File("SUMMARY_20260316-003.log")));
}

TEST_F(RunLogsTest, SummaryFileOfAFixedRun) {
  SummaryHeader h;
  h.settingFile = "C:\\MP\\VKUSBMP.INI";
  h.commandLine = "ZQL_MP.exe [CFG1.INI] [P1.INI]";
  h.batch = {"OP7", "LOT-3", "PC2", "H1"};
  // The start time comes from the header, while the end time in the report is the clock's
  // 09:15:30.
  h.windowStart = {2026, 3, 16, 8, 5, 0};
  h.firstSerial = "A0001";
  h.lastSerial = "A0004";
  RunLogSettings s;
  s.SummaryReport = 1;
  s.VID = 0x1A2B;
  s.PID = 0x0C;
  s.FW_VERSION = 0x93;
  s.flashText = "TOSHIBA 8G*2";
  s.flashSizePerChipMB = 1024;
  RunCounters c;
  c.summaryNumber = 0;
  // The totals and the two failure lines at the end of the report come from this run: codes 7 and
  // 114 once each, and no line for the good disks.
  RunResults run = FixedRun();
  WriteRunEndRecords(run, s, h, c, place_, nullptr);

  // Written with bare line feeds and converted at the comparison, because the file has CRLF ends.
  // Values without a source keep their label with nothing after it, so a reader finds the same
  // lines in each such report.
  const std::string expected =
      std::string(86, '>') + "\n" +
      "Program Name : C:\\MP\\VKUSBMP.INI\n"
      "Test AP Ver : ZQL_MP.exe [CFG1.INI] [P1.INI] Ver 2.103\n"
      "OP NUM : OP7\n"
      "SUB_Lot : LOT-3\n"
      "PC NUM : PC2\n"
      "Handler NUM : H1\n"
      "MID/OID(VID/PID) : 1A2B/000C\n"
      "Root(H/W ver) : 9915T1/T2\n"
      "F/W : 93\n"
      "Flash Setting Database : \n"
      "ISP1 : \n"
      "ISP2 : \nISP3 : \nISP4 : \nCard ISP : \nController type : \n"
      "Flash type : TOSHIBA 8G*2\n"
      "Card Size : 1024 (MB)\n"
      "Start Time : 2026/03/16 08:05:00 \n"
      "End Time   : 2026/03/16 09:15:30 \n"
      "Serial Number(Start) : A0001\n"
      "Serial Number(End)   : A0004\n" +
      std::string(86, '=') + "\n" +
      "Total : 4     Pass : 2     Fail : 2\n\n" + std::string(86, '=') + "\n" +
      "07. Too many bad blocks                          :  : Total = 1\n"
      "114. Unknow Error                                 :  : Total = 1\n" +
      std::string(86, '<') + "\n";
  EXPECT_EQ(ReadText(File("SUMMARY_20260316-000.log")), Crlf(expected));
}

TEST_F(RunLogsTest, SummaryCodeLines) {
  struct Case {
    int code;
    const char* line;
  };
  // The codes sit at the edges of groups that share a text: 40 still reads as a format error while
  // 41 is unknown, and 60 and 61 share one text. Code 255 is printed as FF, the others here in
  // decimal with at least two digits.
  const Case cases[] = {
      {1, "01. Operating Current > 100mA\t\t\t\t\t  :  : Total = 2\n"},
      {19, "19. DOS Format Error                             :  : Total = 2\n"},
      {26, "26. DOS Format Error                             :  : Total = 2\n"},
      {29, "29. DOS Format Error                             :  : Total = 2\n"},
      {40, "40. DOS Format Error                             :  : Total = 2\n"},
      {41, "41. Unknow Error                                 :  : Total = 2\n"},
      {60, "60. ISP code install failed                      :  : Total = 2\n"},
      {61, "61. ISP code install failed                      :  : Total = 2\n"},
      {70, "70. Unknow Error                                 :  : Total = 2\n"},
      {114, "114. Unknow Error                                 :  : Total = 2\n"},
      {255, "FF. Chip does not supported                      :  : Total = 2\n"},
  };
  std::string rule(86, '=');
  rule += '\n';
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    RunCounters c;
    c.codeCounters[0] = 5;  // a good disk has no line
    c.codeCounters[static_cast<size_t>(tc.code)] = 2;
    std::string text = SummaryText({}, {}, c);
    // The code lines start after the last rule of equal signs, so the search runs from the end.
    // Taking everything from there on proves that the good disks counted under code 0 add no line.
    size_t lines = text.rfind(rule) + rule.size();
    EXPECT_EQ(text.substr(lines), tc.line + std::string(86, '<') + "\n");
  }
}

TEST_F(RunLogsTest, SummaryChipLinesByFirmwareVersion) {
  struct Case {
    uint8_t fw;
    // An empty text means the four lines are missing altogether, which differs from lines with a
    // label and no value, as for version 0x00.
    const char* lines;  // from "Root" up to "ISP2"
  };
  // The version picks the chip name and the ISP1 text: 0x85 and 0x90 differ in the chip name,
  // while from 0xA0 the chip is 9917 and ISP1 changes between 0xA1, 0xA5 and 0xA6.
  const Case cases[] = {
      {0x00, "Root(H/W ver) : \nF/W : \nFlash Setting Database : \nISP1 : \n"},
      {0x85, "Root(H/W ver) : 9915\nF/W : 85\nFlash Setting Database : \nISP1 : \n"},
      {0x90, "Root(H/W ver) : 9915T1/T2\nF/W : 90\nFlash Setting Database : \nISP1 : \n"},
      {0xA0, "Root(H/W ver) : 9917\nF/W : A0\nFlash Setting Database : \nISP1 : A1.00\n"},
      {0xA1, "Root(H/W ver) : 9917\nF/W : A1\nFlash Setting Database : \nISP1 : A1.00\n"},
      {0xA5, "Root(H/W ver) : 9917\nF/W : A5\nFlash Setting Database : \nISP1 : A4.00\n"},
      {0xA6, "Root(H/W ver) : 9917\nF/W : A6\nFlash Setting Database : \nISP1 : A6.00\n"},
      {0xB1, ""},
      {0x31, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.fw));
    RunLogSettings s;
    s.FW_VERSION = tc.fw;
    std::string text = SummaryText({}, s, {});
    // 29 is the length of the searched line with its line feed, so the slice starts right behind
    // it. When the chip lines are missing, from equals to and the slice is empty.
    size_t from = text.find("MID/OID(VID/PID) : 0000/0000\n") + 29;
    size_t to = text.find("ISP2 : \n");
    EXPECT_EQ(text.substr(from, to - from), tc.lines);
  }
  // No size in the flash text: the card size line stays empty.
  EXPECT_NE(SummaryText({}, {}, {}).find("Flash type : \nCard Size : \n"), std::string::npos);
}

TEST_F(RunLogsTest, UnwritableLogFolderIsSkippedQuietly) {
  // Two levels are missing, so opening a file there fails. The last check makes sure that logging
  // does not create the folder on its own.
  place_.logFolder = dir_ / "missing" / "deeper";
  RunCounters c;
  RunLogSettings s;
  // Turning on the defect log, the summary and the loop log makes the run try to write each of
  // them.
  s.LogMode = 1;
  s.SummaryReport = 1;
  s.loopCounter = 1;
  RunResults run = FixedRun();
  WriteRunEndRecords(run, s, {}, c, place_, nullptr);
  UpdateRunCounters(false, c, place_);
  // The counts live in memory and do not depend on a log being written, so a lost folder cannot
  // stop the counting.
  EXPECT_EQ(c.tested, 4);
  EXPECT_EQ(c.runCount, 1u);  // kept although the day file could not be written
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace zql::mptool
