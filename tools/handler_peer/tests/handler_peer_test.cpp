// The handler peer against the program's own side of the link: the program's HandlerLinkThread
// reads a real pseudo-terminal through the Linux serial backend, and a fake window answers its
// Start with a mix of results.
#include "tools/handler_peer/handler_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mptool/handler_link.h"
#include "mptool/tests/wait_for.h"
#include "platform/clock.h"
#include "platform/linux/serial_linux.h"
#include "platform/tests/test_files.h"

namespace zql::tools {
namespace {

using mptool::SiteOutcome;

TEST(HandlerPeerFields, DecodesBothNumberFormsOfTheReply) {
  struct Case {
    const char* field;
    std::optional<int> code;
  };
  const Case cases[] = {
      {"00", 0},   {"07", 7},    {"29", 29},   {"100", 100}, {"65", 101}, {"6A", 106},
      {"FF", 255}, {"70", 70},  // 70 and 0x70 (112) read alike: the table's decimal code wins
      {"50", 50},  {"0x", std::nullopt}, {"", std::nullopt}, {"1234", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeResultField(c.field), c.code) << c.field;
}

TEST(HandlerPeerFields, FindsTheEndOfTestReplyOnlyWhenWhole) {
  const std::string whole = "@TEST_DONE 1 00 07 FF FF FF FF FF FF FF FF FF FF FF FF FF 65 +";
  auto fields = FindTestDone("noise" + whole + "tail");
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)[1], "07");
  EXPECT_EQ((*fields)[15], "65");
  EXPECT_FALSE(FindTestDone(whole.substr(0, whole.size() - 1)));   // the plus sign is on its way
  EXPECT_FALSE(FindTestDone("@TEST_DONE 1 00 07 FF +"));            // too few sites
  EXPECT_FALSE(FindTestDone("@TEST_DONE 1 " + std::string(17 * 3, ' ') + "+"));
}

TEST(HandlerPeerFields, SettingFileNamesTheProgramAccepts) {
  for (const char* name : {"A.INI", "product7.ini", "Line 3.Ini"}) EXPECT_TRUE(ValidSettingFileName(name)) << name;
  for (const char* name : {"", ".INI", "A.TXT", "../A.INI", "sub\\A.INI", "C:A.INI", "A+B.INI"})
    EXPECT_FALSE(ValidSettingFileName(name)) << name;
}

// What the windows of the program do on the handler's commands: the handler dialog checks a
// named setting file and answers; the main window runs and, at its end, sends the results.
class FakeProgram : public mptool::HandlerHost {
 public:
  FakeProgram(mptool::SerialPort& port, std::array<SiteOutcome, mptool::kHandlerSites> outcome)
      : port_(port), outcome_(outcome) {}
  void ShowReceived(const std::string&) override {}
  void ShowSent(const std::string&) override {}
  void SettingFileNamed(const mptool::NamedSettingFile& file) override {
    mptool::CheckNamedSettingFile(file, std::nullopt, port_);
  }
  void StartRun() override {
    Add("Start");
    port_.Write(mptool::EndOfTestReply(outcome_, 16, mptool::HandlerSiteMask()));
  }
  void StopRun() override { Add("Stop"); }
  void Quit() override { Add("Quit"); }

  bool Saw(const std::string& event) {
    std::lock_guard lock(mu_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  mptool::SerialPort& port_;
  std::array<SiteOutcome, mptool::kHandlerSites> outcome_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

using mptool::testing::WaitFor;

// A pty whose far end the program opens as COM1; the setting folder "INI" holds A.INI.
class HandlerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(clock_);
    std::string error;
    auto pair = OpenPtyPair(&error);
    ASSERT_TRUE(pair) << error;
    pty_ = *pair;
    std::filesystem::create_directories(folder_.path() / "INI");
    testfiles::WriteFile(folder_.path() / "INI" / "A.INI", "[OEM]\r\nPN=PN-1\r\nNote=peer test\r\n");
    testfiles::WriteFile(folder_.path() / "CFG1.INI", "[Handler]\r\nCOM1=" + pty_.slavePath + "\r\n");
    platform::SetSerial(std::make_shared<platform::LinuxSerial>(folder_.path() / "CFG1.INI"));
    mptool::ResetHandlerLinkState();
    ASSERT_TRUE(port_.Open(0, 1, true, 0, 0));
  }
  void TearDown() override {
    port_.Close();
    platform::SetSerial(nullptr);
    platform::SetClock(nullptr);
    ::close(pty_.slave);
  }

  PeerOptions Quick() {
    PeerOptions o;
    o.answerTimeoutMs = 10'000;  // each wait ends when the program's bytes arrive
    o.resendMs = 10'000;
    o.settleMs = 0;
    o.runTimeoutMs = 10'000;
    return o;
  }

  testfiles::TempFolder folder_;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  PtyPair pty_;
  mptool::SerialPort port_;
};

TEST_F(HandlerPeerTest, RunsTheProgramAndReportsEachPort) {
  std::array<SiteOutcome, mptool::kHandlerSites> outcome;
  outcome.fill({true, 0});
  const std::pair<size_t, SiteOutcome> results[] = {
      {1, {true, 7}},  {2, {true, 2}},  {3, {true, 101}}, {4, {true, 100}}, {5, {true, 255}},
      {6, {false, 0}}, {7, {true, 29}}, {9, {true, 70}},  {11, {true, 106}}};
  for (const auto& [site, o] : results) outcome[site] = o;
  auto program = std::make_shared<FakeProgram>(port_, outcome);
  mptool::HandlerLinkThread link(port_, program, {"INI", folder_.path() / "INI"});

  PeerOptions options = Quick();
  options.settingFile = "A.INI";
  options.mask = "11111111011100";  // sites 9, 13 and 14 stay empty
  std::ostringstream out;
  FdLine line(::dup(pty_.master));
  EXPECT_EQ(RunHandlerPeer(options, line, out), kSomeFailed) << out.str();

  const std::string expected =
      "Port  1:   0 O.K (No Error)\n"
      "Port  2:   7 Too many bad blocks.\n"
      "Port  3:   2 Write-Protect switch is turned on.\n"
      "Port  4: 101 Final check (T2) failed.\n"
      "Port  5: 100 Final check (T2) failed.\n"
      "Port  6: 255 This controller is not supported\n"
      "Port  7:  23 Disk not been recognized\n"
      "Port  8:  29 COPY TEST fail.\n"
      "Port  9: not tested\n"
      "Port 10:  70 Downgrade Defect Table not found.\n"
      "Port 11:   0 O.K (No Error)\n"
      "Port 12: 106 Final check (T2) failed.\n"
      "Port 13: not tested\n"
      "Port 14: not tested\n"
      "Port 15: not tested\n"
      "Port 16: not tested\n";
  EXPECT_NE(out.str().find(expected), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Rx: @START_TEST RES 0000000020002222+"), std::string::npos) << out.str();
  EXPECT_EQ(mptool::HandlerSiteMask(), "1111111101110000");
  EXPECT_EQ(program->Count("Start"), 1);
  EXPECT_TRUE(WaitFor([&] { return program->Saw("Quit"); })) << "CLOSE_AP ends the program";
}

TEST_F(HandlerPeerTest, AllPassedEndsWithZero) {
  std::array<SiteOutcome, mptool::kHandlerSites> outcome;
  outcome.fill({true, 0});
  auto program = std::make_shared<FakeProgram>(port_, outcome);
  mptool::HandlerLinkThread link(port_, program, {"INI", folder_.path() / "INI"});
  std::ostringstream out;
  FdLine line(::dup(pty_.master));
  EXPECT_EQ(RunHandlerPeer(Quick(), line, out), kAllPassed) << out.str();
  EXPECT_TRUE(WaitFor([&] { return program->Saw("Quit"); }));
}

TEST_F(HandlerPeerTest, AnUnknownSettingFileEndsTheConversation) {
  std::array<SiteOutcome, mptool::kHandlerSites> outcome{};
  auto program = std::make_shared<FakeProgram>(port_, outcome);
  mptool::HandlerLinkThread link(port_, program, {"INI", folder_.path() / "INI"});
  PeerOptions options = Quick();
  options.settingFile = "MISSING.INI";
  std::ostringstream out;
  FdLine line(::dup(pty_.master));
  EXPECT_EQ(RunHandlerPeer(options, line, out), kLinkFailed);
  EXPECT_NE(out.str().find("cannot use the setting file MISSING.INI"), std::string::npos) << out.str();
  EXPECT_TRUE(WaitFor([&] { return program->Saw("Quit"); }));
  EXPECT_EQ(program->Count("Start"), 0);
}

// Nobody answers on the line: the start is given up at once (no time to wait) and the program
// is still told to end.
TEST_F(HandlerPeerTest, UnansweredStartFailsAndStillClosesTheProgram) {
  port_.Close();
  PeerOptions options = Quick();
  options.answerTimeoutMs = 0;
  options.mask = "0011";
  std::ostringstream out;
  FdLine line(::dup(pty_.master));
  EXPECT_EQ(RunHandlerPeer(options, line, out), kLinkFailed);
  std::string sent;
  char buffer[256];
  for (ssize_t n; (n = ::read(pty_.slave, buffer, sizeof buffer)) > 0;) sent.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(sent, "@START_TEST 000011+CLOSE_AP");
}

}  // namespace
}  // namespace zql::tools
