// Start-up before the main window: the bracketed paths and the chooser each mode runs.
#include "mptool/app/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mptool/app/program_settings.h"
#include "platform/file_replace.h"
#include "platform/tests/test_files.h"

namespace zql::mptool {
namespace {

using testfiles::TempFolder;
using testfiles::WriteFile;

// A pair counts once its closing bracket is found, so "[][]" is named with two empty paths while
// "[A.INI" is not named at all. Text outside the brackets is skipped, a third pair is ignored, and
// backslashes come back as forward slashes: "[cfg\A.INI]" gives "cfg/A.INI".
TEST(BracketedPaths, Table) {
  struct Case {
    const char* line;
    bool named;
    const char* config;
    const char* setting;
  } cases[] = {
      {"", false, "", ""},
      {"ZQL_MP.exe", false, "", ""},
      {"[cfg\\A.INI] [sets\\B.INI]", true, "cfg/A.INI", "sets/B.INI"},
      {"x [A.INI]", true, "A.INI", ""},                   // only the configuration file named
      {"[A.INI] [B.INI", true, "A.INI", ""},              // the second pair is not closed
      {"[A.INI", false, "", ""},                          // the first pair is not closed
      {"] [A.INI] [B.INI] [C.INI]", true, "A.INI", "B.INI"},  // a "]" before the first "[" closes nothing
      {"[][]", true, "", ""},
  };
  for (const auto& c : cases) {
    BracketedPaths p = ParseBracketedPaths(c.line);
    EXPECT_EQ(p.named, c.named) << c.line;
    EXPECT_EQ(p.configFile, c.config) << c.line;
    EXPECT_EQ(p.settingFile, c.setting) << c.line;
  }
  // An over-long path is cut to the limit, not refused. The 300 letters can only show this while
  // kCommandLinePathMax is no greater than 300.
  EXPECT_EQ(ParseBracketedPaths("[" + std::string(300, 'a') + "]").configFile.size(), kCommandLinePathMax);
}

// Having a chooser and having an active setting file are separate answers: modes 6 and 7 run a
// chooser yet report no active setting file, while 1, 2 and 5 report both. Modes without a chooser
// get the compact layout.
TEST(SettingModeStart, Table) {
  struct Case {
    int mode;
    SelectionDialogKind dialog;
    bool active;
    WindowLayout layout;
  } cases[] = {
      {0, SelectionDialogKind::None, false, WindowLayout::Compact},
      {1, SelectionDialogKind::SettingRecord, true, WindowLayout::Compact},
      {2, SelectionDialogKind::SettingRecord, true, WindowLayout::Compact},
      {3, SelectionDialogKind::None, false, WindowLayout::Compact},
      {5, SelectionDialogKind::PackedSetting, true, WindowLayout::Automation},
      {6, SelectionDialogKind::SettingFileList, false, WindowLayout::Automation},
      {7, SelectionDialogKind::HandlerLink, false, WindowLayout::Automation},
      {8, SelectionDialogKind::None, false, WindowLayout::Compact},
  };
  for (const auto& c : cases) {
    SettingModeEntry e = SettingModeStart(c.mode);
    EXPECT_EQ(e.dialog, c.dialog) << c.mode;
    EXPECT_EQ(e.activeSettingFile, c.active) << c.mode;
    EXPECT_EQ(e.layout, c.layout) << c.mode;
  }
}

// The temporary folder plays the program folder in each test, and calls_ collects the names of the
// choosers that ran, so a test can tell which one start-up picked and that no other ran.
class StartupTest : public ::testing::Test {
 protected:
  // Replaces the whole configuration file, so a later call in the same test leaves nothing of the
  // earlier mode. The extra lines follow directly under [INI] and belong to that section unless
  // they open another one.
  void WriteConfig(int mode, const std::string& extra = "") {
    WriteFile(folder_.path() / "CFG1.INI",
              "[INI]\r\nSetting_Mode=" + std::to_string(mode) + "\r\nLog_Path=logs\r\n" + extra);
  }
  // Only builds the path; the file itself is not created. Start-up therefore has to accept a
  // chooser's answer without the setting file being there.
  SettingChoice Choice(const std::string& file) {
    SettingChoice c;
    c.PN = "PN-1";
    c.Note = "note";
    c.settingFile = folder_.path() / file;
    return c;
  }
  TempFolder folder_;
  std::vector<std::string> calls_;
};

// Mode 0 needs no chooser, so an empty set of dialogs is enough and the configuration file doubles
// as the setting file. The test never creates the log folder; start-up has to do it, and it also
// has to publish the chosen files through CurrentSettingFiles.
TEST_F(StartupTest, ModeWithoutChooserUsesTheConfigurationFile) {
  WriteConfig(0);
  StartupResult r = RunStartup("ZQL_MP", folder_.path(), {});
  ASSERT_TRUE(r.proceed);
  EXPECT_EQ(r.files.configFile, folder_.path() / "CFG1.INI");
  EXPECT_EQ(r.files.settingFile, r.files.configFile);
  EXPECT_EQ(r.layout, WindowLayout::Compact);
  EXPECT_TRUE(std::filesystem::is_directory(folder_.path() / "logs"));
  EXPECT_EQ(CurrentSettingFiles().settingFile, r.files.settingFile);
}

// A write killed before its rename left "CFG1.INI.<pid>-<n>.tmp": start-up removes those of
// writers that have ended, in the program and log folders, with a line in the log, and leaves a
// running writer's file and every other file alone.
TEST_F(StartupTest, TemporaryFilesOfEndedWritersAreRemoved) {
  WriteConfig(0);
  // A child that exits at once supplies a process number whose owner has certainly ended. It
  // leaves by _exit so that the test program's exit handlers and buffered output do not run a
  // second time in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is waited for, an ended child remains a zombie that still holds its process number
  // and could pass for a running writer.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::filesystem::path program = folder_.path();
  std::filesystem::create_directories(program / "logs");
  const auto deadConfig = platform::ReplacementName(program / "CFG1.INI", child, 3);
  const auto deadDay = platform::ReplacementName(program / "logs" / "MP.log", child, 0);
  // The parent process is alive during the test and is not the test itself, so its file stands for
  // another running writer's.
  const auto running = platform::ReplacementName(program / "CFG1.INI", ::getppid(), 0);
  // Ends in .tmp but carries no process number and counter, so the ending alone must not get a
  // file removed.
  const auto other = program / "CFG1.INI.bak.tmp";
  for (const auto& f : {deadConfig, deadDay, running, other}) WriteFile(f, "x");
  std::vector<std::string> logged;
  SetProgramLog([&](const std::string& line) { logged.push_back(line); });
  ASSERT_TRUE(RunStartup("ZQL_MP", program, {}).proceed);
  // The log callback holds a reference to the local vector and must be taken out before the test
  // returns.
  SetProgramLog(nullptr);
  EXPECT_FALSE(std::filesystem::exists(deadConfig));
  EXPECT_FALSE(std::filesystem::exists(deadDay));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_EQ(logged.size(), 2u);
}

TEST_F(StartupTest, ChoosersByMode) {
  SelectionDialogs dialogs;
  dialogs.settingRecord = [&](const ChooserStart& place) {
    calls_.push_back("record");
    EXPECT_EQ(place.configFile, folder_.path() / "CFG1.INI");
    EXPECT_EQ(place.logFolder, folder_.path() / "logs");
    return std::optional(Choice("VKUSBMP.INI"));
  };
  dialogs.packedSetting = [&](const ChooserStart&) {
    calls_.push_back("packed");
    SettingChoice c = Choice("VKUSBMP.INI");
    c.packedFile = folder_.path() / "A.KRX";
    return std::optional(c);
  };
  dialogs.settingFileList = [&](const ChooserStart& start) {
    // The mouse flag is folded into the recorded name, so the mode 6 row also proves that
    // EnableMouseSelect=1 travels from the configuration file to the chooser.
    calls_.push_back(start.enableMouseSelect ? "list+mouse" : "list");
    return std::optional(Choice("sets/P1.INI"));
  };
  dialogs.handlerLink = [&](const ChooserStart&) {
    calls_.push_back("handler");
    return std::optional(Choice("sets/H.INI"));
  };

  struct Case {
    int mode;
    const char* call;
    const char* settingFile;
    WindowLayout layout;
    int sensorKit;
  } cases[] = {
      {1, "record", "VKUSBMP.INI", WindowLayout::Compact, 1},
      {2, "record", "VKUSBMP.INI", WindowLayout::Compact, 1},
      {5, "packed", "VKUSBMP.INI", WindowLayout::Automation, 2},
      {6, "list+mouse", "sets/P1.INI", WindowLayout::Automation, 1},
      {7, "handler", "sets/H.INI", WindowLayout::Automation, 1},
  };
  for (const auto& c : cases) {
    calls_.clear();
    WriteConfig(c.mode, "EnableMouseSelect=1\r\n");
    StartupResult r = RunStartup("", folder_.path(), dialogs);
    ASSERT_TRUE(r.proceed) << c.mode;
    // Comparing the whole list proves that the expected chooser ran exactly once and no other ran
    // with it.
    EXPECT_EQ(calls_, std::vector<std::string>{c.call}) << c.mode;
    EXPECT_EQ(r.files.settingFile, folder_.path() / c.settingFile) << c.mode;
    EXPECT_EQ(r.layout, c.layout) << c.mode;
    EXPECT_EQ(r.useSensorKit, c.sensorKit) << c.mode;
    EXPECT_EQ(r.PN, "PN-1");
    EXPECT_EQ(r.packedFile.has_value(), c.mode == 5) << c.mode;
  }
}

// Both cases end the program, but only the missing chooser leaves a failure text; a cancel by the
// user stays silent. Mode 5 hits the missing case because only the file list chooser is set here.
TEST_F(StartupTest, CancelledOrMissingChooserEndsTheProgram) {
  WriteConfig(6);
  SelectionDialogs dialogs;
  dialogs.settingFileList = [](const ChooserStart&) { return std::optional<SettingChoice>(); };
  StartupResult cancelled = RunStartup("", folder_.path(), dialogs);
  EXPECT_FALSE(cancelled.proceed);
  EXPECT_TRUE(cancelled.failure.empty());

  WriteConfig(5);
  StartupResult missing = RunStartup("", folder_.path(), dialogs);
  EXPECT_FALSE(missing.proceed);
  EXPECT_FALSE(missing.failure.empty());
}

// Mode 1 would normally run the record chooser with the compact layout. Named files bypass the
// chooser and switch to the automation layout, while settingMode still reports 1. The chooser
// given here would cancel, so a call to it would show twice.
TEST_F(StartupTest, CommandLineNamesTheFilesAndSkipsTheChooser) {
  WriteConfig(1);
  // PN and Note are read from the named setting file: the text after ";" is dropped with the space
  // before it, and the quotes around the note are removed.
  WriteFile(folder_.path() / "P.INI", "[OEM]\r\nPN=AB-123 ; comment\r\nNote=\"first batch\"\r\n");
  SelectionDialogs dialogs;
  dialogs.settingRecord = [&](const ChooserStart&) {
    calls_.push_back("record");
    return std::optional<SettingChoice>();
  };
  const std::string cfg = (folder_.path() / "CFG1.INI").string();
  const std::string set = (folder_.path() / "P.INI").string();
  StartupResult r = RunStartup("ZQL_MP [" + cfg + "] [" + set + "]", folder_.path(), dialogs);
  ASSERT_TRUE(r.proceed);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(r.layout, WindowLayout::Automation);
  EXPECT_EQ(r.files.settingFile, set);
  EXPECT_EQ(r.PN, "AB-123");
  EXPECT_EQ(r.Note, "first batch");
  EXPECT_EQ(r.settingMode, 1);

  // Only the configuration named: the setting file stays unnamed and its load reports it.
  StartupResult only = RunStartup("[" + cfg + "]", folder_.path(), dialogs);
  ASSERT_TRUE(only.proceed);
  // Unlike mode 0 without a command line, the configuration file does not step in as the setting
  // file here.
  EXPECT_TRUE(only.files.settingFile.empty());
}

}  // namespace
}  // namespace zql::mptool
