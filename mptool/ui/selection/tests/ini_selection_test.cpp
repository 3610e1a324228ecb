/*
 * Drives the setting-file list model without a window: the tests write small INI files into a
 * temporary folder, have Fill read them, then feed the model typed text, row changes, ticks and
 * accepts. Row numbers in the expectations follow the order by PN, not the order in which the
 * files were written. The selection, supervisor mode and tick state stay in the model between
 * calls, so the order of calls within a test matters. Message boxes and password questions go to a
 * recorder, and a fake clock fixes the time in the expected log text.
 */
#include "mptool/models/ini_selection.h"

#include <gtest/gtest.h>

#include <memory>

#include "mptool/handler_link.h"
#include "mptool/ui/selection/tests/dialog_test_support.h"
#include "platform/clock.h"

namespace zql::mptool {
namespace {

using namespace testing;

class IniFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "SETTINGS";
    fs::create_directories(folder_);
    fs::create_directories(temp_.path() / "logs");
    platform::SetClock(std::make_shared<platform::FakeClock>(platform::LocalTime{2026, 3, 9, 7, 5, 4, 0, 1}));
    // Sorted by PN these become row 0 A.INI (PN-100), row 1 c.Ini (PN-1000) and row 2 b.ini
    // (PN-200). The extensions differ in case on purpose: all three must be listed.
    Ini("b.ini", "PN-200", "VID=0x1234\r\n[FEATURE_SETTING]\r\nFLASH_OP=\"OP; x\"\r\n");
    Ini("A.INI", "PN-100", "PID=4660\r\n");
    Ini("c.Ini", "PN-1000", "");
    // CFG1.INI in either case and a file with another extension must stay out of the list. Their
    // PNs sort before PN-100, so listing one of them would also shift the row numbers used below.
    WriteText(folder_ / "CFG1.INI", "[OEM]\r\nPN=AAA\r\n");
    WriteText(folder_ / "cfg1.ini", "[OEM]\r\nPN=AAB\r\n");
    WriteText(folder_ / "notes.txt", "[OEM]\r\nPN=AAC\r\n");
  }
  void TearDown() override { platform::SetClock(nullptr); }

  // The extra text follows the Note line directly, so bare keys such as PID land in [OEM] until
  // the text opens a section of its own.
  void Ini(const std::string& name, const std::string& pn, const std::string& more) {
    WriteText(folder_ / name, "[OEM]\r\nPN=" + pn + "\r\nNote=note " + pn + "\r\n" + more);
  }
  // Fill reads the folder here, so a test must write its additional files before it calls Make.
  IniSelection Make(bool mouse = false, SupervisorPassword password = SupervisorPassword::FromText("")) {
    IniSelection s(folder_, "SETTINGS", temp_.path() / "logs", password, mouse);
    s.Fill();
    return s;
  }

  testfiles::TempFolder temp_;
  fs::path folder_;
  RecordedMessages messages_;
};

TEST(ComparePn, UnsignedBytesOverEightyCharacters) {
  // Appended, not concatenated: GCC 12 under the thread checker misreads the inlined operator+.
  std::string longB(80, 'A'), longC(80, 'A');
  // The strings differ only in their 81st character, past the compared length, so the expected
  // result is 0.
  longB += 'B';
  longC += 'C';
  // PNs compare as text, not as numbers: "PN-2" is greater than "PN-10" because '2' is above '1'
  // at the fourth character. A string that is a prefix of the other sorts first.
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"PN-100", "PN-100", 0},
      {"PN-100", "PN-1000", -1},
      {"PN-2", "PN-10", 1},
      {"\xE9", "z", 1},  // above 0x7F counts as large, not negative
      {longB, longC, 0},
      {"", "A", -1},
  };
  for (const auto& c : cases) {
    int got = ComparePn(c.a, c.b);
    // Only the sign counts: the subtraction turns a result of any size into -1, 0 or 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
  }
}

TEST_F(IniFolder, ListsTheSettingFilesSortedByPnWithoutTheConfiguration) {
  IniSelection s = Make();
  ASSERT_EQ(s.Rows().size(), 3u);
  EXPECT_EQ(s.CountText(), "Total 3 items");
  EXPECT_EQ(s.PathLabel(), "SETTINGS\\*.INI");
  const char* pns[] = {"PN-100", "PN-1000", "PN-200"};
  const char* files[] = {"A.INI", "c.Ini", "b.ini"};
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(s.Rows()[r].cells[0], std::to_string(r + 1) + "  ");
    EXPECT_EQ(s.Rows()[r].cells[kIniPnColumn], pns[r]);
    EXPECT_EQ(s.Rows()[r].cells[kIniNoteColumn], std::string("note ") + pns[r]);
    EXPECT_EQ(s.Rows()[r].cells[kIniFileNameColumn], files[r]);
    EXPECT_FALSE(s.Rows()[r].cells[kIniFileDateColumn].empty());
  }
  // VID is written in hex and PID in decimal; 4660 is 0x1234, so both must show the same text.
  EXPECT_EQ(s.Rows()[2].cells[3], "1234h");  // VID
  EXPECT_EQ(s.Rows()[0].cells[4], "1234h");  // PID 4660
  EXPECT_EQ(s.Rows()[2].cells[20], "OP");    // FLASH_OP cut at ";"

  // Outside supervisor mode only number, PN, Note, VID, PID and the file show; in it every
  // column some row filled.
  EXPECT_GT(s.ColumnWidth(4), 0);
  EXPECT_EQ(s.ColumnWidth(20), 0);
  EXPECT_GT(s.ColumnWidth(kIniFileNameColumn), 0);
  s.ToggleSupervisorMode(messages_);
  EXPECT_TRUE(s.SupervisorMode());
  EXPECT_EQ(messages_.passwordAsked, 0);  // no password: no question
  EXPECT_GT(s.ColumnWidth(20), 0);
  EXPECT_EQ(s.ColumnWidth(21), 0);  // FLASH: no row has it
  s.ToggleSupervisorMode(messages_);
  EXPECT_FALSE(s.SupervisorMode());
}

TEST_F(IniFolder, SupervisorModeNeedsThePassword) {
  IniSelection s = Make(false, SupervisorPassword::FromText("sup"));
  // The right password comes last because the model is shared by the rounds: once the mode is on,
  // the next toggle would leave it instead of asking.
  for (auto [typed, enters] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                               {std::string("nope"), false}, {std::string("sup"), true}}) {
    messages_.typedPassword = typed;
    s.ToggleSupervisorMode(messages_);
    EXPECT_EQ(s.SupervisorMode(), enters);
  }
  EXPECT_TRUE(messages_.boxes.empty());  // a wrong password says nothing
}

TEST_F(IniFolder, TypedPnSelectsOnlyAWholePn) {
  IniSelection s = Make();
  // An exact PN wins over a longer one, so "PN-100" shows row 0 although PN-1000 starts with it
  // too. "PN-1" matches no whole PN, and of the two candidates row 1 is shown.
  struct Case {
    const char* typed;
    std::optional<size_t> selected, shown;
  } cases[] = {
      {"PN-1", std::nullopt, 1},  // a prefix of two rows: shown, not selected
      {"PN-100", 0, 0},
      {"PN-1000", 1, 1},
      {"PN-2", std::nullopt, 2},
      {"XX", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // All cases type into the same model, so "PN-2" after "PN-1000" also checks that an earlier
  // selection is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(s.PnTyped(c.typed), c.shown);
    EXPECT_EQ(s.Selected(), c.selected);
  }
}

// Tick answers true only when a selection exists and is the one the previous tick saw. Here the
// second call first sees row 2, the third row 0, and the fourth finds row 0 unchanged.
TEST_F(IniFolder, ASelectionHeldForATickIsTaken) {
  IniSelection s = Make();
  EXPECT_FALSE(s.Tick());  // nothing selected
  s.PnTyped("PN-200");
  EXPECT_FALSE(s.Tick());  // just changed
  s.PnTyped("PN-100");
  EXPECT_FALSE(s.Tick());  // changed again before the tick: the wait starts over
  EXPECT_TRUE(s.Tick());
}

TEST_F(IniFolder, ListClicksCountWithMouseSelectionOrShift) {
  IniSelection locked = Make(false);
  // The second argument says whether Shift is held; it matters only while mouse selection is off.
  locked.ListRowChanged(2, false);
  EXPECT_EQ(locked.Selected(), std::nullopt);
  locked.ListRowChanged(2, true);
  EXPECT_EQ(locked.Selected(), 2u);
  IniSelection open = Make(true);
  open.ListRowChanged(1, false);
  EXPECT_EQ(open.Selected(), 1u);
}

TEST_F(IniFolder, AcceptTakesTheSelectionElseTheListRowAndLogsIt) {
  // This folder is never created, so Fill has to cope with a missing one, and the list row 0
  // passed to Accept does not exist.
  IniSelection empty(temp_.path() / "none", "none", std::nullopt, SupervisorPassword::FromText(""), false);
  empty.Fill();
  EXPECT_FALSE(empty.Accept(0, messages_).has_value());
  IniSelection s = Make();
  EXPECT_FALSE(s.Accept(std::nullopt, messages_).has_value());
  ASSERT_EQ(messages_.boxes.size(), 2u);
  EXPECT_EQ(messages_.boxes[0].text,
            "No available KRX Setting file found\n\nPlease EXIT this tool and ask ENGINEER for the database");
  EXPECT_EQ(messages_.boxes[0].title, "Error");
  EXPECT_EQ(messages_.boxes[1].text, "No SETTING selected, Please choice one");
  EXPECT_EQ(messages_.boxes[1].title, "ERROR");
  EXPECT_EQ(messages_.boxes[1].icon, MessageIcon::Error);

  // Nothing is selected yet, so list row 2 decides. Below, the typed PN-1000 wins over list row 0,
  // which is PN-100.
  auto byList = s.Accept(2, messages_);
  ASSERT_TRUE(byList.has_value());
  EXPECT_EQ(byList->settingFile, folder_ / "b.ini");
  s.PnTyped("PN-1000");
  auto bySelection = s.Accept(0, messages_);
  ASSERT_TRUE(bySelection.has_value());
  EXPECT_EQ(bySelection->PN, "PN-1000");
  EXPECT_EQ(bySelection->Note, "note PN-1000");
  EXPECT_EQ(bySelection->settingFile, folder_ / "c.Ini");
  // The whole file is compared, so this also shows that the refused accept above logged nothing.
  EXPECT_EQ(testfiles::ReadFile(temp_.path() / "logs" / kSelectIniLogName),
            "\r\n\r\n2026-03-09 07:05:04\r\n\t   PN  : PN-200\r\n\t   Note: note PN-200\r\n\t   INI_File=SETTINGS\\b.ini"
            "\r\n\r\n2026-03-09 07:05:04\r\n\t   PN  : PN-1000\r\n\t   Note: note PN-1000\r\n\t   INI_File=SETTINGS\\c.Ini");
}

// A file without product keys loads as VID/PID 0000 and blank strings, and every disk would pass
// against it: the list refuses it with a word on the screen and in the log.
TEST_F(IniFolder, AFileWithoutProductKeysIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"NOOEM.INI", "[FEATURE_SETTING]\r\nFEATURE=1\r\n",
       "### Err: INI file [SETTINGS\\NOOEM.INI] has no [OEM] section ###"},
      {"EMPTY.INI", "", "### Err: INI file [SETTINGS\\EMPTY.INI] has no [OEM] section ###"},
      {"BLANK.INI", "[OEM]\r\n; to be filled in\r\n[FEATURE_SETTING]\r\nFEATURE=1\r\n",
       "### Err: INI file [SETTINGS\\BLANK.INI] has an empty [OEM] section ###"},
  };
  std::string log;
  for (const Case& c : cases) {
    WriteText(folder_ / c.name, c.text);
    // Mouse selection is on, so the row change below selects without Shift.
    IniSelection s = Make(true);
    // Without a PN the file sorts first.
    ASSERT_EQ(s.Rows()[0].cells[kIniFileNameColumn], c.name);
    s.ListRowChanged(0, false);
    messages_.boxes.clear();
    EXPECT_FALSE(s.Accept(std::nullopt, messages_).has_value()) << c.name;
    ASSERT_EQ(messages_.boxes.size(), 1u) << c.name;
    EXPECT_EQ(messages_.boxes[0].text, c.why + "\n\nPlease choice another one");
    EXPECT_EQ(messages_.boxes[0].title, "ERROR");
    EXPECT_EQ(messages_.boxes[0].icon, MessageIcon::Error);
    // The refused row is no longer the selection: the next tick does not try it again.
    EXPECT_EQ(s.Selected(), std::nullopt) << c.name;
    // A held selection is taken at the second tick, so one false alone would not prove that it was
    // dropped.
    EXPECT_FALSE(s.Tick());
    EXPECT_FALSE(s.Tick());
    // The log is never cleared between rounds, so the expected text grows by one entry each time.
    // The bad file itself is removed, which leaves row 0 free for the next one.
    log += "\r\n\r\n2026-03-09 07:05:04\r\n\t   " + c.why;
    EXPECT_EQ(testfiles::ReadFile(temp_.path() / "logs" / kSelectIniLogName), log) << c.name;
    fs::remove(folder_ / c.name);
  }
  // A usable file behind a byte-order mark is taken with its PN.
  WriteText(folder_ / "MARKED.INI", "\xEF\xBB\xBF[OEM]\r\nPN=PN-050\r\nNote=marked\r\nVID=0x1234\r\n");
  // If the mark were read as part of the first line, [OEM] would not be recognised, the row would
  // have no PN and PnTyped would select nothing.
  IniSelection s = Make();
  s.PnTyped("PN-050");
  auto marked = s.Accept(std::nullopt, messages_);
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->settingFile, folder_ / "MARKED.INI");
  EXPECT_EQ(marked->Note, "marked");
}

}  // namespace
}  // namespace zql::mptool
