// The tester's pass over stations of produced disks, in this process (its lines, its result and
// the end-of-test command each disk got) and as the program run with its keys from a pipe, from
// /dev/null and from a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "oemtools/pwtest/test_pass.h"
#include "oemtools/pwtest/tests/pwtest_fixture.h"
#include "platform/text_format.h"

namespace zql::pwtest {
namespace {

using testing::DirTree;
using testing::DiskSpec;
using testing::KeyTree;
using testing::Tree;

constexpr const char* kPrompt = "Plug in all devices then press any key to start or ESC to exit.\n";
constexpr const char* kTerminated = "Program is terminated\n";

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t EndOfTestCommands(const flashsim::Station& station, size_t disk) {
  size_t n = 0;
  for (const auto& e : station.TraceEntries()) {
    n += e.disk == disk && e.note.empty() && e.cdb.size() >= 4 && e.cdb[0] == 0xFF && e.cdb[1] == 0x08 &&
         e.cdb[2] == 0xFF && e.cdb[3] == 0x01;
  }
  return n;
}

class pwtest_Pass : public testing::PwTestStation {
 protected:
  // The program copied into a folder of its own with the case's DIR and Key beside it, run on the
  // station with `input` on its standard input ("pipe": through a pipe, else a file's path).
  std::string RunProgram(const Tree& dir, const std::string& input, bool pipe, int* exitCode) {
    const auto folder = programs_.path() / std::to_string(runs_++);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(PWTEST_PROGRAM, folder / "pwtest");
    testing::WriteTree(folder / "dir", dir);  // found without regard to case
    testing::WriteTree(folder / "KEY", KeyTree());
    const auto in = folder / "keys.bin";
    testing::WriteFile(in, input);
    const std::string env = "ZQL_STATION='" + folder_.path().string() + "' ZQL_BUILD_VALUES='" +
                            platform::BuildValuesPath().string() + "' ";
    const std::string out = (folder / "out.txt").string();
    const std::string program = "'" + (folder / "pwtest").string() + "'";
    const std::string command = pipe ? "cat '" + in.string() + "' | " + env + program + " > '" + out + "'"
                                     : env + program + " < " + input + " > '" + out + "'";
    const int status = std::system(command.c_str());
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ReadAll(out);
  }

  testing::TempFolder programs_;
  int runs_ = 0;
};

struct PassCase {
  std::string what;
  std::vector<DiskSpec> disks;
  Tree dir;
  std::vector<std::string> verdicts;  // per disk; empty: no disk
  int result = 0;
  bool oneLetter = false;             // every disk resolves to the first one's letter
  // The 98 class finds a disk's letter by its volume's serial, as every class does on a real
  // system; the station's helper driver (NT class) names each disk's own letter, so that case
  // runs in this process only.
  int windowsClass = testing::kClassNt6;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.what; }

std::vector<PassCase> PassCases() {
  DiskSpec good;
  DiskSpec sameSerial;
  sameSerial.sameSerialAsPrevious = true;
  DiskSpec noFeature;
  noFeature.chip = "0x04";
  DiskSpec wrongHint;
  wrongHint.hint = "9999";
  DiskSpec emptyHint;
  emptyHint.hint = "";
  DiskSpec keyDiffers;
  keyDiffers.keyDiffers = true;
  DiskSpec noKey;
  noKey.keyFiles = false;
  DiskSpec refuses;
  refuses.extra = "fail_command = FF 05";
  DiskSpec otherPassword;
  otherPassword.password = "other-pass";
  DiskSpec flipped;
  flipped.flipInDirData = true;
  Tree tooLarge = DirTree();
  tooLarge["BIG.BIN"] = testing::Filler(6 << 20, 'z');
  const std::string ok = "OK.\n";
  return {
      {"AllPass", {good, good}, DirTree(), {ok, ok}, 0},
      {"TwoDisksOnOneLetter", {good, sameSerial}, DirTree(),
       {"FAIL: duplicated drive letter.\n", "FAIL: duplicated drive letter.\n"}, 2, true, testing::kClass98},
      {"NoPasswordFeature", {noFeature, good}, DirTree(), {"FAIL: not security enabled.\n", ok}, 1},
      {"WrongAndEmptyHint", {wrongHint, emptyHint}, DirTree(),
       {"FAIL: wrong password hint.\n", "FAIL: wrong password hint.\n"}, 2},
      {"KeyFileDiffersOrMissing", {keyDiffers, noKey}, DirTree(),
       {"FAIL: compare files fail(Key).\n", "FAIL: compare files fail(Key).\n"}, 2},
      {"UnlockRefusedOrOtherPassword", {refuses, otherPassword}, DirTree(),
       {"FAIL: unlock disk fail.\n", "FAIL: unlock disk fail.\n"}, 2},
      {"FullVolume", {good}, tooLarge, {"FAIL: copy file fail.\n"}, 1},
      {"ByteFlippedOnTheReadPath", {flipped, good}, DirTree(), {"FAIL: compare files fail(DIR).\n", ok}, 1},
      {"NoDisk", {}, DirTree(), {}, kNoDeviceFound},
  };
}

class pwtest_PassCase : public pwtest_Pass, public ::testing::WithParamInterface<PassCase> {};

TEST_P(pwtest_PassCase, InThisProcessAndThroughTheProgram) {
  const PassCase& c = GetParam();
  Prepare(c.disks);
  if (HasFatalFailure()) return;
  const auto host = programs_.path() / "host";
  testing::WriteTree(host / "DIR", c.dir);
  testing::WriteTree(host / "Key", KeyTree());

  std::string expected = "No device found.\n";
  windowsClass_ = c.windowsClass;
  {
    auto station = Install();
    ASSERT_TRUE(station);
    if (!c.verdicts.empty()) expected = FormatText("%d device found.\n", {static_cast<int>(c.verdicts.size())});
    for (size_t i = 0; i < c.verdicts.size(); ++i) {
      const char letter = station->DriveLetter(c.oneLetter ? 0 : i);
      expected += FormatText("Process disk %d (%c:) ===> ", {static_cast<int>(i + 1), std::string(1, letter)});
      expected += c.verdicts[i];
    }
    std::ostringstream out;
    const PassSettings settings{testing::kDefaultPassword, host / "DIR", host / "Key"};
    const int result = RunTestPass(settings, out);
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(result, c.result);
    for (size_t i = 0; i < c.verdicts.size(); ++i) {
      EXPECT_EQ(EndOfTestCommands(*station, i), c.verdicts[i] == "OK.\n" ? 0u : 1u) << "disk " << i + 1;
    }
    EXPECT_EQ(DevApiOpenCount(), 0);
    Uninstall();
  }
  // The same station again (its disks locked again at power-up), through the program: a key, ESC.
  if (c.windowsClass != testing::kClassNt6) return;
  std::string summary;
  if (c.result == 0) summary = "Test done: All pass.";
  if (c.result != 0 && c.result != kNoDeviceFound) summary = FormatText("Test done: %d FAIL !", {c.result});
  int code = -1;
  EXPECT_EQ(RunProgram(c.dir, "x\033", true, &code),
            std::string(kPrompt) + expected + summary + "\n\n" + kPrompt + kTerminated);
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, pwtest_PassCase, ::testing::ValuesIn(PassCases()),
                         [](const ::testing::TestParamInfo<PassCase>& info) { return info.param.what; });

// Without a keyboard the loop ends as ESC ends it: /dev/null at once, a pipe after its last key.
TEST_F(pwtest_Pass, EndOfInputEndsTheLoop) {
  Prepare({});
  int code = -1;
  // An empty file, and the null device where it is one (some sandboxes make it a plain file).
  std::vector<std::string> nothing{(programs_.path() / "empty").string()};
  testing::WriteFile(nothing.front(), "");
  if (std::filesystem::is_character_file("/dev/null")) nothing.push_back("/dev/null");
  for (const auto& input : nothing) {
    EXPECT_EQ(RunProgram(DirTree(), input, false, &code), std::string(kPrompt) + kTerminated) << input;
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(RunProgram(DirTree(), "ab", true, &code),
            std::string(kPrompt) + "No device found.\n\n\n" + kPrompt + "No device found.\n\n\n" + kPrompt +
                kTerminated);
  EXPECT_EQ(code, 0);
}

// Under a terminal one key is read without echo; ESC ends the program and the terminal is as it
// was; SIGTERM while the program waits for a key puts the terminal back too.
TEST_F(pwtest_Pass, TerminalKeysWithoutEchoAndSettingsRestored) {
  Prepare({});
  const auto folder = programs_.path() / "tty";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(PWTEST_PROGRAM, folder / "pwtest");
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "SIGTERM" : "ESC");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO);
    ASSERT_TRUE(before.c_lflag & ICANON);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      dup2(slave, 0);
      dup2(slave, 1);
      close(master);
      setenv("ZQL_STATION", folder_.path().c_str(), 1);
      setenv("ZQL_BUILD_VALUES", platform::BuildValuesPath().c_str(), 1);
      const std::string program = (folder / "pwtest").string();
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits until the program has the terminal in raw mode, i.e. waits for a key.
    auto waitRaw = [&] {
      for (int i = 0; i < 500; ++i) {
        termios now{};
        tcgetattr(slave, &now);
        if ((now.c_lflag & (ECHO | ICANON)) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    ASSERT_TRUE(waitRaw());
    std::string shown;
    auto drain = [&] {
      char buffer[512];
      for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<size_t>(n));
      }
    };
    if (terminate) {
      kill(child, SIGTERM);
    } else {
      ASSERT_EQ(write(master, "q", 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(waitRaw());
      ASSERT_EQ(write(master, "\033", 1), 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    close(slave);
    fcntl(master, F_SETFL, O_NONBLOCK);
    drain();
    close(master);
    if (terminate) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(shown.find('q'), std::string::npos) << "the key was echoed: " << shown;
      EXPECT_NE(shown.find("No device found."), std::string::npos) << shown;
      EXPECT_NE(shown.find("Program is terminated"), std::string::npos) << shown;
    }
  }
}

}  // namespace
}  // namespace zql::pwtest

namespace zql::pwtest {
namespace {

// From outside, after a build: the station tool makes two produced firmware-5 disks for the
// tester, and the program with DIR and Key beside it passes both.
TEST_F(pwtest_Pass, PassesTheDisksTheStationToolMakesForIt) {
  const auto key = programs_.path() / "line-key";
  testing::WriteTree(key, KeyTree());
  const auto station = programs_.path() / "station";
  const std::string make = std::string("'") + ZQL_MAKE_STATION + "' --chip 0x05 --produced --pwtest-key '" +
                           key.string() + "' --disks 2 '" + station.string() + "' > /dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const auto folder = programs_.path() / "outside";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(PWTEST_PROGRAM, folder / "pwtest");
  testing::WriteTree(folder / "DIR", DirTree());
  testing::WriteTree(folder / "Key", KeyTree());
  const std::string out = (folder / "out.txt").string();
  const std::string run = "printf 'x\\033' | ZQL_STATION='" + station.string() + "' ZQL_BUILD_VALUES='" +
                          platform::BuildValuesPath().string() + "' '" + (folder / "pwtest").string() + "' > '" +
                          out + "'";
  const int status = std::system(run.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadAll(out), std::string(kPrompt) + "2 device found.\nProcess disk 1 (D:) ===> OK.\n" +
                              "Process disk 2 (E:) ===> OK.\nTest done: All pass.\n\n" + kPrompt + kTerminated);
}

}  // namespace
}  // namespace zql::pwtest
