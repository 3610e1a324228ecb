/*
 * Checks how the station's configuration file is read into a StationConfig and how single keys are
 * written back into it. Each test owns a temporary folder that serves both as the place of the
 * file and as the program folder against which the log and setting paths are resolved. The reading
 * tests write a text, read it and compare the result, while the writing test compares the file
 * byte for byte.
 */
#include "mptool/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(::testing::TempDir()) /
              ("zql_cfg_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything reads it; an earlier text is replaced as a whole.
  void Write(const std::string& text) { std::ofstream(folder_ / "Cfg1.ini", std::ios::binary) << text; }
  std::string Read() {
    std::ifstream in(folder_ / "Cfg1.ini", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path folder_;
};

TEST_F(ConfigFile, StartUpKeysWithTheirDefaults) {
  // No file has been written yet: a missing configuration gives the defaults and is no error.
  StationConfig none = ReadStationConfig(folder_ / kConfigFileName, folder_);
  EXPECT_EQ(none.Setting_Mode, 0);
  EXPECT_EQ(none.FontSize, 12);
  EXPECT_EQ(none.Color, 0x2010F0u);
  EXPECT_EQ(none.logFolder, folder_);
  EXPECT_EQ(none.settingFolder, folder_);  // the setting files lie beside the configuration
  EXPECT_EQ(none.UseSensorKit, 1);
  EXPECT_EQ(none.RegCleanCycle, 1);
  EXPECT_TRUE(none.SOUND_ENABLE);

  // Setting_Mode supplies the default font size: 12 without it, 20 for 5 and 16 for 6. An explicit
  // FontSize=9 wins over the mode.
  struct Case {
    const char* text;
    std::function<void(const StationConfig&)> check;
  } cases[] = {
      {"[INI]\r\nSetting_Mode=5\r\n", [](const StationConfig& c) { EXPECT_EQ(c.FontSize, 20); }},
      {"[INI]\r\nSetting_Mode=6\r\n", [](const StationConfig& c) { EXPECT_EQ(c.FontSize, 16); }},
      {"[INI]\r\nSetting_Mode=6\r\nFontSize=9\r\n", [](const StationConfig& c) { EXPECT_EQ(c.FontSize, 9); }},
      {"[INI]\r\nLog_Path=logs\\\r\nPath=Settings\\Products\r\n",
       [this](const StationConfig& c) {
         // The trailing backslash is taken off, and further down the backslashes inside Path
         // become folder levels.
         EXPECT_EQ(c.Log_Path, "logs");
         EXPECT_EQ(c.logFolder, folder_ / "logs");
         EXPECT_EQ(c.settingFolder, folder_ / "Settings" / "Products");
       }},
      {"[INI]\r\nPath=\r\n", [this](const StationConfig& c) { EXPECT_EQ(c.settingFolder, folder_); }},
      {"[INI]\r\nPath=..\\other\r\n", [](const StationConfig& c) { EXPECT_FALSE(c.settingFolder.has_value()); }},
      // A Log_Path that leaves the program folder is refused: the logs go to the program folder
      // and the operator is told, never nowhere without a word.
      {"[INI]\r\nLog_Path=C:\\\r\n",
       [this](const StationConfig& c) {
         EXPECT_EQ(c.Log_Path, "C:\\");  // the backslash after a colon stays
         EXPECT_EQ(c.logFolder, folder_);
         EXPECT_EQ(c.logPathRefusal,
                   "Log_Path [C:\\] lies outside the program folder: the logs go to " + folder_.string());
       }},
      {"[INI]\r\nLog_Path=..\\logs\r\n",
       [this](const StationConfig& c) {
         EXPECT_EQ(c.logFolder, folder_);
         EXPECT_EQ(c.logPathRefusal,
                   "Log_Path [..\\logs] lies outside the program folder: the logs go to " + folder_.string());
       }},
      {"[INI]\r\nLog_Path=logs\r\n", [](const StationConfig& c) { EXPECT_EQ(c.logPathRefusal, ""); }},
      {"[OPERATOR]\r\nSOUND_ENABLE=0 \r\n", [](const StationConfig& c) { EXPECT_FALSE(c.SOUND_ENABLE); }},
      {"[OPERATOR]\r\nSOUND_ENABLE=no\r\nLogHandler=1\r\n",
       [](const StationConfig& c) {
         // "0 " with its trailing blank switches the sound off, but "no" does not: a text that is
         // no number leaves it on.
         EXPECT_TRUE(c.SOUND_ENABLE);
         EXPECT_TRUE(c.LogHandler);
       }},
      {"[ARCHAISM]\nUseSensorKit=0\nRegCleanCycle=1000\n[INI]\nEnableMouseSelect=1\nColor=0xFF\n",
       [](const StationConfig& c) {
         EXPECT_EQ(c.UseSensorKit, 0);
         EXPECT_EQ(c.RegCleanCycle, 1000);
         EXPECT_TRUE(c.EnableMouseSelect);
         EXPECT_EQ(c.Color, 0xFFu);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    c.check(ReadStationConfig(folder_ / kConfigFileName, folder_));
  }
}

// The sockets a station names by port path; a section that cannot be meant as written names no
// socket at all, and says why.
TEST_F(ConfigFile, SocketsNamedByPortPath) {
  // Out of order, with blanks around the equals sign and one value in quotes: none of this may
  // matter.
  Write("[INI]\r\nSetting_Mode=1\r\n[Sockets]\r\n1 = 1-1.4.1\r\n16=2-3\r\n2 = \"1-1.4.2\"\r\n");
  const SocketNames named = ReadStationConfig(folder_ / kConfigFileName, folder_).sockets;
  ASSERT_TRUE(named.paths);
  // The index is the socket number less one, so socket 16 lands in expected[15].
  SocketPaths expected;
  expected[0] = "1-1.4.1";
  expected[1] = "1-1.4.2";
  expected[15] = "2-3";
  EXPECT_EQ(*named.paths, expected);
  EXPECT_EQ(named.refusal, "");

  Write("[INI]\r\nSetting_Mode=1\r\n");
  // No value at all means that the file has no section. A refused section is different: it gives a
  // value with empty paths, so the caller does not fall back to the hub tree.
  EXPECT_FALSE(ReadStationConfig(folder_ / kConfigFileName, folder_).sockets.paths) << "no section: the hub tree's";

  struct Refused {
    const char* section;
    const char* why;
  };
  // Numbers are compared by value, so "01" names socket 1 a second time. One bad line rejects the
  // whole section, the good line before it included. An empty section is refused as well.
  const Refused refused[] = {
      {"", "it names no socket"},
      {"0 = 1-1.1\r\n", "\"0\" is no socket number from 1 to 16"},
      {"17 = 1-1.1\r\n", "\"17\" is no socket number from 1 to 16"},
      {"one = 1-1.1\r\n", "\"one\" is no socket number from 1 to 16"},
      {"1 = 1-1.1\r\n01 = 1-1.2\r\n", "socket 1 is named twice"},
      {"1 = 1-1.1\r\n2 = 1-1.1\r\n", "port 1-1.1 is named for two sockets"},
      {"1 = E:\\\r\n", "socket 1: \"E:\\\" is no USB port path (1-2.3)"},
      {"1 = 1-01.2\r\n", "socket 1: \"1-01.2\" is no USB port path (1-2.3)"},
      {"1 = usb1\r\n", "socket 1: \"usb1\" is no USB port path (1-2.3)"},
      {"1 =\r\n", "socket 1: \"\" is no USB port path (1-2.3)"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.section);
    Write(std::string("[Sockets]\r\n") + r.section);
    const SocketNames names = ReadStationConfig(folder_ / kConfigFileName, folder_).sockets;
    ASSERT_TRUE(names.paths);
    EXPECT_EQ(*names.paths, SocketPaths{}) << "no socket at all";
    // The reason is appended to a fixed lead, so the operator reads both the consequence and the
    // cause.
    EXPECT_EQ(names.refusal, std::string("[Sockets] of the configuration is not used, so no disk has a socket: ") + r.why);
  }
}

TEST_F(ConfigFile, WrittenKeysKeepTheRestOfTheFile) {
  // Holds a blank line, a comment and a value with a trailing blank, which are the things a
  // careless rewrite would lose.
  Write("[INI]\r\nSetting_Mode=6\r\n\r\n[OPERATOR]\r\n; sound toggled by the operator\r\nSOUND_ENABLE=1 \r\n");
  const fs::path cfg = folder_ / kConfigFileName;
  ASSERT_TRUE(WriteDisksUnderTest(cfg, 8));
  ASSERT_TRUE(WriteCurrentSerial(cfg, 4660));
  ASSERT_TRUE(WriteSoundEnable(cfg, false));
  ASSERT_TRUE(WriteT1T2Function(cfg));
  // The existing SOUND_ENABLE is replaced where it stands, without its trailing blank. The keys
  // that were absent follow at the end of [OPERATOR] in the order of the calls.
  EXPECT_EQ(Read(),
            "[INI]\r\nSetting_Mode=6\r\n\r\n[OPERATOR]\r\n; sound toggled by the operator\r\nSOUND_ENABLE=0\r\n"
            "DUTs=8\r\nCurrentSN=4660\r\nT1/T2 Function=1\r\n");
}

}  // namespace
}  // namespace zql::mptool
