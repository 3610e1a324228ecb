// The editor's files through the production program, end to end: ZQL_MP runs on an emulated
// station with a configuration and a setting file the editor saved (incrementing serials, a
// pre-copy folder). The disks' public areas hold the folder's files as a host reads them; a
// restarted program goes on with the serial numbers; started without a command line (the
// editor's selection mode 6) it lists the saved setting file and loads the one chosen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "cardcfg/writers.h"
#include "mptool/app/startup.h"
#include "mptool/models/ini_selection.h"
#include "mptool/supervisor_password.h"
#include "platform/profile.h"

namespace zql::cardcfg {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSettingName = "PRODUCT.ini";
constexpr const char* kPn = "PN-RT-01";
constexpr int kDisks = 2;
constexpr uint32_t kFirstSerial = 100;
constexpr auto kRunLimit = std::chrono::minutes(10);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Disks of 1,024 blocks: the run writes and a host reads only a few files.
std::string StationIni() {
  std::string ini = "[station]\nseed = 7\nmac = 02:00:5E:10:20:3F\n";
  for (int i = 1; i <= kDisks; ++i) {
    ini += "[disk" + std::to_string(i) +
           "]\nchip = 0x91\nflash_id = 98 DA 90 15 76\nces = 1\nblocks = 1024\npages = 64\npage_size = 2048\n";
  }
  return ini;
}

// The serial of a disk's string descriptor 3 as its controller's card information store holds it.
std::string DiskSerial(const fs::path& disk) {
  const std::string rec = ReadFile(disk / "cis.bin");
  constexpr size_t kBase = 768;
  if (rec.size() < 1024 || rec.compare(kBase, 4, "USBC") != 0) return {};
  size_t at = kBase + 8;
  std::string text;
  for (int d = 0; d < 3; ++d) {
    const size_t length = static_cast<uint8_t>(rec[at]);
    if (length < 2 || rec[at + 1] != 3 || at + length > rec.size()) return {};
    text.clear();
    for (size_t i = at + 2; i < at + length; i += 2) text += rec[i];
    at += length;
  }
  return text;
}

// What `mdir` lists of the first partition of a disk's exported image.
std::string HostListing(const fs::path& image) {
  const std::string bytes = ReadFile(image);
  if (bytes.size() < 512) return "(no image)";
  uint32_t start = 0;
  for (int i = 3; i >= 0; --i) start = start << 8 | static_cast<uint8_t>(bytes[454 + i]);
  const std::string command = "MTOOLS_SKIP_CHECK=1 mdir -i '" + image.string() + "@@" +
                              std::to_string(uint64_t{start} * 512) + "' :: 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 512> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
  }
  return out;
}

class EditorRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("zql_cardcfg_e2e_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    station_ = root_ / "station";
    program_ = root_ / "program";
    fs::create_directories(station_);
    fs::create_directories(program_ / "precopy");
    std::ofstream(station_ / "station.ini") << StationIni();
    std::ofstream(program_ / "precopy" / "HELLO.TXT") << "copied onto every disk\r\n";
    std::ofstream(program_ / "precopy" / "MANUAL.TXT") << "a second file\r\n";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(root_);
  }

  // One run of the real program in its folder, started by the command line with both files; it
  // presses Start by itself and quits after the run. Its exit status.
  int RunProgram(const std::string& picture) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open((root_ / "program.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (::chdir(program_.c_str()) != 0) ::_exit(126);
      ::setenv("ZQL_STATION", station_.c_str(), 1);
      ::setenv("ZQL_SCREENSHOT", (root_ / picture).c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string config = std::string("[") + kMainConfigFileName + "]";
      const std::string setting = std::string("[") + kSettingName + "]";
      ::execl(ZQL_MP_PROGRAM, ZQL_MP_PROGRAM, config.c_str(), setting.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "ZQL_MP did not end its run in time";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::set<std::string> SerialEnds() {
    std::set<std::string> ends;
    for (int i = 1; i <= kDisks; ++i) {
      const std::string serial = DiskSerial(station_ / ("disk" + std::to_string(i)));
      ends.insert(serial.size() >= 4 ? serial.substr(serial.size() - 4) : "(none: " + serial + ")");
    }
    return ends;
  }

  fs::path root_, station_, program_;
};

TEST_F(EditorRoundTrip, ProductionRunsOnTheEditorsFiles) {
  // The editor's two saves, into the program's folder.
  MainConfigForm config;
  config.ClickCheckSn(true);
  config.SelectSerialOption(SerialOption::Incrementing);
  config.Text8.text = "0" + std::to_string(kFirstSerial);
  config.Text9.text = "1";
  FileText configText = MainConfigText(config);
  ASSERT_TRUE(configText.ok()) << configText.error;
  ASSERT_EQ(SaveFile(program_ / kMainConfigFileName, configText.text), "");

  SettingForm setting;
  setting.Text1.text = kPn;
  setting.Text2.text = "editor round trip";
  setting.Text3.text = "0x1234";
  setting.Text4.text = "0x5678";
  setting.Text5.text = "ACME";
  setting.Text6.text = "Pocket Disk";
  setting.Text20.text = "POCKET";
  setting.Check11.checked = true;
  setting.ClickCheck9(true);
  setting.copyFolder = (program_ / "precopy").string();
  FileText settingText = SettingFileText(setting, program_);
  ASSERT_TRUE(settingText.ok()) << settingText.error;
  ASSERT_NE(settingText.text.find("PublicCopyFolder=precopy\r\n"), std::string::npos);
  ASSERT_EQ(SaveFile(program_ / kSettingName, settingText.text), "");

  // First run: both disks pass with serials 0100 and 0101, and carry the folder's files.
  ASSERT_EQ(RunProgram("run1.png"), 0) << ReadFile(root_ / "program.out");
  const fs::path cfg = program_ / kMainConfigFileName;
  EXPECT_EQ(platform::ReadProfileInt("OPERATOR", "CurrentSN", -1, cfg), static_cast<int>(kFirstSerial + kDisks));
  EXPECT_EQ(SerialEnds(), (std::set<std::string>{"0100", "0101"}));
  for (int i = 1; i <= kDisks; ++i) {
    SCOPED_TRACE(i);
    const std::string listing = HostListing(station_ / ("disk" + std::to_string(i)) / "lun0.img");
    EXPECT_NE(listing.find("HELLO"), std::string::npos) << listing;
    EXPECT_NE(listing.find("MANUAL"), std::string::npos) << listing;
    EXPECT_NE(listing.find("POCKET"), std::string::npos) << listing;
  }

  // Restarted, the program goes on from the carried serial, not from the editor's initial value.
  ASSERT_EQ(RunProgram("run2.png"), 0) << ReadFile(root_ / "program.out");
  EXPECT_EQ(platform::ReadProfileInt("OPERATOR", "CurrentSN", -1, cfg), static_cast<int>(kFirstSerial + 2 * kDisks));
  EXPECT_EQ(SerialEnds(), (std::set<std::string>{"0102", "0103"}));

  // Started without a command line the editor's mode 6 offers the setting files beside the
  // configuration; the one chosen by its PN is the file the program loads.
  std::vector<std::string> listed;
  mptool::SelectionDialogs dialogs;
  dialogs.settingFileList = [&](const mptool::ChooserStart& start) -> std::optional<mptool::SettingChoice> {
    const mptool::StationConfig station = mptool::ReadStationConfig(start.configFile, start.programFolder);
    mptool::IniSelection list(station.settingFolder, station.Path, std::nullopt,
                              mptool::SupervisorPassword::FromText(""), station.EnableMouseSelect);
    list.Fill();
    for (const auto& row : list.Rows()) listed.push_back(row.file.filename().string());
    auto row = list.PnTyped(kPn);
    if (!row || row >= list.Rows().size()) return std::nullopt;
    const auto& chosen = list.Rows()[*row];
    return mptool::SettingChoice{chosen.cells[mptool::kIniPnColumn], chosen.cells[mptool::kIniNoteColumn],
                                 chosen.file, {}};
  };
  const mptool::StartupResult startup = mptool::RunStartup("ZQL_MP", program_, dialogs);
  EXPECT_EQ(listed, std::vector<std::string>{kSettingName});
  ASSERT_TRUE(startup.proceed) << startup.failure;
  EXPECT_EQ(startup.settingMode, 6);
  EXPECT_EQ(startup.files.settingFile, program_ / kSettingName);
  EXPECT_EQ(startup.PN, kPn);
}

}  // namespace
}  // namespace zql::cardcfg
