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
  StationConfig none = ReadStationConfig(folder_ / kConfigFileName, folder_);
  EXPECT_EQ(none.Setting_Mode, 0);
  EXPECT_EQ(none.FontSize, 12);
  EXPECT_EQ(none.Color, 0x2010F0u);
  EXPECT_EQ(none.logFolder, folder_);
  EXPECT_EQ(none.settingFolder, folder_);  // the setting files lie beside the configuration
  EXPECT_EQ(none.UseSensorKit, 1);
  EXPECT_EQ(none.RegCleanCycle, 1);
  EXPECT_TRUE(none.SOUND_ENABLE);

  struct Case {
    const char* text;
    std::function<void(const StationConfig&)> check;
  } cases[] = {
      {"[INI]\r\nSetting_Mode=5\r\n", [](const StationConfig& c) { EXPECT_EQ(c.FontSize, 20); }},
      {"[INI]\r\nSetting_Mode=6\r\n", [](const StationConfig& c) { EXPECT_EQ(c.FontSize, 16); }},
      {"[INI]\r\nSetting_Mode=6\r\nFontSize=9\r\n", [](const StationConfig& c) { EXPECT_EQ(c.FontSize, 9); }},
      {"[INI]\r\nLog_Path=logs\\\r\nPath=Settings\\Products\r\n",
       [this](const StationConfig& c) {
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

TEST_F(ConfigFile, WrittenKeysKeepTheRestOfTheFile) {
  Write("[INI]\r\nSetting_Mode=6\r\n\r\n[OPERATOR]\r\n; sound toggled by the operator\r\nSOUND_ENABLE=1 \r\n");
  const fs::path cfg = folder_ / kConfigFileName;
  ASSERT_TRUE(WriteDisksUnderTest(cfg, 8));
  ASSERT_TRUE(WriteCurrentSerial(cfg, 4660));
  ASSERT_TRUE(WriteSoundEnable(cfg, false));
  ASSERT_TRUE(WriteT1T2Function(cfg));
  EXPECT_EQ(Read(),
            "[INI]\r\nSetting_Mode=6\r\n\r\n[OPERATOR]\r\n; sound toggled by the operator\r\nSOUND_ENABLE=0\r\n"
            "DUTs=8\r\nCurrentSN=4660\r\nT1/T2 Function=1\r\n");
}

}  // namespace
}  // namespace zql::mptool
