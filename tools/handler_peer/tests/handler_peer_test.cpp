// The handler peer against the program's own side of the link: the program's HandlerLinkThread
// reads a real pseudo-terminal through the Linux serial backend, and a fake window answers its
// Start with a mix of results.
#include "tools/handler_peer/handler_peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  FakeProgram(mptool::HandlerConnection& handler, std::array<SiteOutcome, mptool::kHandlerSites> outcome)
      : handler_(handler), port_(handler.line), outcome_(outcome) {}
  void ShowReceived(const std::string&) override {}
  void ShowSent(const std::string&) override {}
  void SettingFileNamed(const mptool::NamedSettingFile& file) override {
    mptool::CheckNamedSettingFile(file, std::nullopt, port_);
  }
  void StartRun() override {
    Add("Start");
    port_.Write(mptool::EndOfTestReply(outcome_, 16, handler_.state.SiteMask()));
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
  mptool::HandlerConnection& handler_;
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
  mptool::HandlerConnection handler_;
  mptool::SerialPort& port_ = handler_.line;
};

TEST_F(HandlerPeerTest, RunsTheProgramAndReportsEachPort) {
  std::array<SiteOutcome, mptool::kHandlerSites> outcome;
  outcome.fill({true, 0});
  const std::pair<size_t, SiteOutcome> results[] = {
      {1, {true, 7}},  {2, {true, 2}},  {3, {true, 101}}, {4, {true, 100}}, {5, {true, 255}},
      {6, {false, 0}}, {7, {true, 29}}, {9, {true, 70}},  {11, {true, 106}}};
  for (const auto& [site, o] : results) outcome[site] = o;
  auto program = std::make_shared<FakeProgram>(handler_, outcome);
  mptool::HandlerLinkThread link(handler_, program, {"INI", folder_.path() / "INI"});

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
  EXPECT_EQ(handler_.state.SiteMask(), "1111111101110000");
  EXPECT_EQ(program->Count("Start"), 1);
  EXPECT_TRUE(WaitFor([&] { return program->Saw("Quit"); })) << "CLOSE_AP ends the program";
}

TEST_F(HandlerPeerTest, AllPassedEndsWithZero) {
  std::array<SiteOutcome, mptool::kHandlerSites> outcome;
  outcome.fill({true, 0});
  auto program = std::make_shared<FakeProgram>(handler_, outcome);
  mptool::HandlerLinkThread link(handler_, program, {"INI", folder_.path() / "INI"});
  std::ostringstream out;
  FdLine line(::dup(pty_.master));
  EXPECT_EQ(RunHandlerPeer(Quick(), line, out), kAllPassed) << out.str();
  EXPECT_TRUE(WaitFor([&] { return program->Saw("Quit"); }));
}

TEST_F(HandlerPeerTest, AnUnknownSettingFileEndsTheConversation) {
  std::array<SiteOutcome, mptool::kHandlerSites> outcome{};
  auto program = std::make_shared<FakeProgram>(handler_, outcome);
  mptool::HandlerLinkThread link(handler_, program, {"INI", folder_.path() / "INI"});
  PeerOptions options = Quick();
  options.settingFile = "MISSING.INI";
  std::ostringstream out;
  FdLine line(::dup(pty_.master));
  EXPECT_EQ(RunHandlerPeer(options, line, out), kLinkFailed);
  EXPECT_NE(out.str().find("cannot use the setting file MISSING.INI"), std::string::npos) << out.str();
  EXPECT_TRUE(WaitFor([&] { return program->Saw("Quit"); }));
  EXPECT_EQ(program->Count("Start"), 0);
}

// The program purges its line when it opens it: a setting-file command sent before that is lost
// and goes again as soon as the purge shows on the line, not after the resend period; one sent
// after the purge is not sent twice.
TEST_F(HandlerPeerTest, ACommandThePurgeThrewAwayGoesAgainAtOnce) {
  struct Case {
    const char* what;
    bool opensAfterTheCommand;
    size_t sends;
  };
  const Case cases[] = {{"opened before", false, 1}, {"opened after", true, 2}};
  for (const Case& c : cases) {
    port_.Close();
    handler_.state.Reset();
    std::array<SiteOutcome, mptool::kHandlerSites> outcome;
    outcome.fill({true, 0});
    auto program = std::make_shared<FakeProgram>(handler_, outcome);
    std::optional<mptool::HandlerLinkThread> link;
    auto open = [&] {
      ASSERT_TRUE(port_.Open(0, 1, true, 0, 0));
      link.emplace(handler_, program, mptool::HandlerSettingFolder{"INI", folder_.path() / "INI"});
    };
    if (!c.opensAfterTheCommand) open();
    std::thread opener([&] {
      if (!c.opensAfterTheCommand) return;
      WaitFor([&] {
        int unread = 0;
        return ::ioctl(pty_.slave, FIONREAD, &unread) == 0 && unread > 0;
      });
      open();
    });
    PeerOptions options = Quick();
    options.settingFile = "A.INI";
    options.resendMs = 60'000;
    options.answerTimeoutMs = 60'000;
    std::ostringstream out;
    FdLine line(::dup(pty_.master));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(RunHandlerPeer(options, line, out), kAllPassed) << c.what << "\n" << out.str();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what << ": waited to resend";
    opener.join();
    size_t sends = 0;
    for (size_t at = 0; (at = out.str().find("Tx: DOWNLOADINI A.INI", at)) != std::string::npos; ++at) ++sends;
    EXPECT_EQ(sends, c.sends) << c.what << "\n" << out.str();
    EXPECT_TRUE(WaitFor([&] { return program->Saw("Quit"); })) << c.what;
    link.reset();
  }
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

// ---- The end of the conversation ----

// The production program as the peer sees it when it runs it: after CLOSE_AP it ends as told.
class ScriptedProgram : public PeerProgram {
 public:
  ScriptedProgram(std::optional<ProgramEnd> endAfterClose, int programEnd, std::function<void()> onWait = nullptr)
      : endAfterClose_(endAfterClose), programEnd_(programEnd), onWait_(std::move(onWait)) {}
  std::optional<ProgramEnd> Ended() override { return endedEarly; }
  std::optional<ProgramEnd> WaitEnd(int) override {
    ++waits;
    int unread = -1;
    ::ioctl(programEnd_, FIONREAD, &unread);
    unreadWhenWaited = unread;
    if (onWait_) onWait_();
    return endedEarly ? endedEarly : endAfterClose_;
  }
  ProgramEnd Kill() override {
    ++kills;
    return {false, SIGTERM};
  }

  std::optional<ProgramEnd> endedEarly;
  int waits = 0;
  int kills = 0;
  int unreadWhenWaited = -1;

 private:
  std::optional<ProgramEnd> endAfterClose_;
  int programEnd_;
  std::function<void()> onWait_;
};

TEST_F(HandlerPeerTest, ADrainWaitsUntilTheProgramHasReadTheLine) {
  FdLine line(::dup(pty_.master), pty_.slave);
  ASSERT_TRUE(line.Send("CLOSE_AP"));
  ASSERT_TRUE(WaitFor([&] {
    int unread = 0;
    return ::ioctl(pty_.slave, FIONREAD, &unread) == 0 && unread == 8;
  }));
  EXPECT_FALSE(line.Drain(0));  // nobody has read it: closing now would lose it
  std::string read;
  ASSERT_TRUE(WaitFor([&] { return (read += port_.Read()).size() >= 8; }));
  EXPECT_EQ(read, "CLOSE_AP");
  EXPECT_TRUE(line.Drain(0));
  // A line without a view of the program's end only sees its own side out.
  FdLine plain(::dup(pty_.master));
  EXPECT_TRUE(plain.Drain(0));
}

// CLOSE_AP must end the program by itself, through its exit steps; any other end fails the peer
// (the results stay reported).
TEST_F(HandlerPeerTest, TheProgramMustEndByItselfAfterCloseAp) {
  struct Case {
    const char* what;
    std::optional<ProgramEnd> end;  // nullopt: does not end on its own
    PeerExit result;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"exit 0", ProgramEnd{true, 0}, kAllPassed, {"program: exit 0\n"}},
      {"exit 1", ProgramEnd{true, 1}, kProgramFailed, {"program: exit 1\n"}},
      {"crash", ProgramEnd{false, SIGSEGV}, kProgramFailed, {"program: killed by signal 11 ("}},
      {"hangs", std::nullopt, kProgramFailed,
       {"### the program did not end within 0.0 s of CLOSE_AP: killing it\n", "program: killed by signal 15 ("}},
  };
  for (const Case& c : cases) {
    handler_.state.Reset();
    std::array<SiteOutcome, mptool::kHandlerSites> outcome;
    outcome.fill({true, 0});
    auto window = std::make_shared<FakeProgram>(handler_, outcome);
    mptool::HandlerLinkThread link(handler_, window, {"INI", folder_.path() / "INI"});
    // Like the real program: it ends once it has acted on CLOSE_AP.
    ScriptedProgram program(c.end, pty_.slave, [&] { WaitFor([&] { return window->Saw("Quit"); }); });
    PeerOptions options = Quick();
    options.exitWaitMs = 0;
    std::ostringstream out;
    FdLine line(::dup(pty_.master), pty_.slave);
    EXPECT_EQ(RunHandlerPeer(options, line, out, &program), c.result) << c.what << "\n" << out.str();
    for (const std::string& said : c.said) {
      EXPECT_NE(out.str().find(said), std::string::npos) << c.what << "\n" << out.str();
    }
    EXPECT_EQ(program.waits, 1) << c.what;
    EXPECT_EQ(program.kills, c.end ? 0 : 1) << c.what;
    EXPECT_EQ(program.unreadWhenWaited, 0) << c.what << ": CLOSE_AP still on the line when the peer let go";
    EXPECT_TRUE(window->Saw("Quit")) << c.what;
  }
}

// A program that ends on its own while the peer waits for an answer is not waited for any
// longer; the peer reports it and fails.
TEST_F(HandlerPeerTest, AProgramThatEndsEarlyEndsTheConversation) {
  port_.Close();  // nobody answers
  ScriptedProgram program(ProgramEnd{true, 0}, pty_.slave);
  program.endedEarly = ProgramEnd{false, SIGSEGV};
  PeerOptions options = Quick();
  options.answerTimeoutMs = 60'000;
  options.drainMs = 60'000;
  std::ostringstream out;
  FdLine line(::dup(pty_.master), pty_.slave);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunHandlerPeer(options, line, out, &program), kLinkFailed) << out.str();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20))
      << "waited for a program that was gone";
  EXPECT_NE(out.str().find("### the program ended while the peer waited for it: killed by signal 11 ("), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("program: killed by signal 11 ("), std::string::npos) << out.str();
}

// The program as a child process: its own exit status, a signal, and a kill when it hangs.
TEST(ChildProgram, ReportsHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    int waitMs;
    std::string described;  // how it ended
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 30'000, "exit 0"},
      {{"sh", "-c", "exit 3"}, 30'000, "exit 3"},
      {{"sh", "-c", "kill -TERM $$"}, 30'000, "killed by signal 15 ("},
      {{"sleep", "600"}, 0, "killed by signal 15 ("},  // does not end in time: killed
  };
  for (const Case& c : cases) {
    std::string error;
    auto child = ChildProgram::Start(c.argv, &error);
    ASSERT_TRUE(child) << error;
    std::optional<ProgramEnd> end = child->WaitEnd(c.waitMs);
    if (!end) end = child->Kill();
    EXPECT_EQ(DescribeProgramEnd(*end).rfind(c.described, 0), 0u) << c.argv.back() << ": " << DescribeProgramEnd(*end);
    EXPECT_EQ(child->Ended(), end);
  }
  std::string error;
  EXPECT_FALSE(ChildProgram::Start({"/nonexistent/zql_program"}, &error));
  EXPECT_NE(error.find("/nonexistent/zql_program"), std::string::npos) << error;
}

}  // namespace
}  // namespace zql::tools
