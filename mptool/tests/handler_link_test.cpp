/*
 * Plays the handler at the far end of a serial line and checks what the program makes of its
 * commands. Bytes go in, the link is polled, and three results are compared: the bytes sent back,
 * the calls to the host in their order, and the connection's site mask and batch. Most tests use a
 * serial pair in memory and a fake clock, so waits take no real time and can be measured exactly.
 * The pseudo-terminal tests go through the Linux backend to see several commands arrive in one
 * read. Clock and serial service are process-wide: they are set before the port opens and taken
 * away after it closes.
 */
#include "mptool/handler_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mptool/tests/wait_for.h"
#include "platform/clock.h"
#include "platform/linux/serial_linux.h"
#include "platform/serial_pair.h"

namespace {

namespace fs = std::filesystem;
using namespace zql::mptool;
using zql::platform::FakeClock;
using zql::platform::SerialPairService;
using zql::platform::SerialPeer;
using Events = std::vector<std::string>;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened yields an empty text, so a missing log fails the comparison
  // instead of throwing.
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace zql::mptool {
// Makes failed comparisons readable. It has to stand in the namespace of HandlerBatch, because the
// test library finds it by argument-dependent lookup.
void PrintTo(const HandlerBatch& b, std::ostream* os) {
  *os << "{" << b.opNum << ", " << b.subLot << ", " << b.pcNum << ", " << b.handlerNum << "}";
}
}  // namespace zql::mptool

namespace {

// What the windows were asked to do, in order: "Rx:<text>", "Tx:<text>", "File:<shown>",
// "Start", "Stop", "Quit".
class RecordingHost : public HandlerHost {
 public:
  void ShowReceived(const std::string& text) override { Add("Rx:" + text); }
  void ShowSent(const std::string& text) override { Add("Tx:" + text); }
  void SettingFileNamed(const NamedSettingFile& file) override {
    // The receive thread calls the host while the test thread reads it, so each access takes the
    // lock. Both lists are filled under one lock and cannot be seen out of step.
    std::lock_guard lock(mu_);
    named_.push_back(file);
    events_.push_back("File:" + file.shownPath);
  }
  void StartRun() override { Add("Start"); }
  void StopRun() override { Add("Stop"); }
  void Quit() override { Add("Quit"); }

  Events Take() {
    std::lock_guard lock(mu_);
    Events out;
    // Swapping empties the list, so the next Take returns only what happened since.
    out.swap(events_);
    return out;
  }
  std::vector<NamedSettingFile> Named() {
    std::lock_guard lock(mu_);
    // Unlike the events, this list is never emptied. Tests that loop over cases therefore look at
    // its last entry.
    return named_;
  }
  bool Saw(const std::string& event) {
    std::lock_guard lock(mu_);
    // Leaves the event where it is, so it can be called again and again while waiting without
    // using anything up.
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

 private:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::mutex mu_;
  Events events_;
  std::vector<NamedSettingFile> named_;
};

// A program folder with the setting folder "INI" (configuration [INI] Path) holding A.INI, a
// line COM1 whose far end plays the handler, and the fake clock.
class HandlerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zql-handler-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the buffer it is given, so it needs the writable string,
    // which afterwards holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    fs::create_directories(root_ / "INI" / "SUB");
    fs::create_directories(root_ / "LOG");
    std::ofstream(root_ / "INI" / "A.INI") << "[OEM]\r\nPN=PN-4711\r\nNote=night shift\r\n";
    std::ofstream(root_ / "CFG1.INI") << "[INI]\r\nPath=INI\r\n";
    // The name shown to the operator and the real folder. Named files are shown under the first
    // and looked for under the second.
    folder_ = {"INI", root_ / "INI"};

    zql::platform::SetClock(clock_);
    zql::platform::SetSerial(serial_);
    peer_ = serial_->AddLine("COM1");
    // Back to 16 selected sites and an empty batch.
    handler_.state.Reset();
    ASSERT_TRUE(port_.Open(0, 1, true, 0, 0));
    port_.SetHost(host_);
  }
  void TearDown() override {
    // The port closes before the serial service it was opened through is taken away.
    port_.Close();
    zql::platform::SetSerial(nullptr);
    zql::platform::SetClock(nullptr);
    fs::remove_all(root_);
  }

  // The handler sends; the link takes it in reads of at most 100 bytes.
  void Feed(HandlerLink& link, const std::string& bytes) {
    peer_->Send(bytes);
    // One poll per 100 bytes and one more: 600 bytes make 7 polls. The last one may find nothing
    // and must still report a working line.
    for (size_t i = 0; i <= bytes.size() / kHandlerReadMax; ++i) ASSERT_TRUE(link.Poll());
  }

  fs::path root_;
  HandlerSettingFolder folder_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<SerialPairService> serial_ = std::make_shared<SerialPairService>();
  std::shared_ptr<SerialPeer> peer_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  HandlerConnection handler_;
  // A shorthand for the connection's own line, so opening or closing it here is what the link
  // sees.
  SerialPort& port_ = handler_.line;
};

// ---- The line ----

TEST_F(HandlerLinkTest, OpenTakesTheDialogsListPositions) {
  using zql::platform::Parity;
  using zql::platform::StopBits;
  struct Case {
    int baudIndex;
    bool eight;
    int stop;
    int parity;
    uint32_t baud;
    int bits;
    StopBits stopBits;
    Parity par;
  };
  // The rate positions used are 0 for 4800, 1 for 9600, 3 for 38400 and 4 for 115200. A position
  // outside the list on either side falls back to 9600 instead of failing.
  const Case cases[] = {
      {1, true, 0, 0, 9600, 8, StopBits::One, Parity::None},
      {0, false, 1, 1, 4800, 7, StopBits::OneAndHalf, Parity::Odd},
      {4, true, 2, 2, 115200, 8, StopBits::Two, Parity::Even},
      {3, true, 0, 0, 38400, 8, StopBits::One, Parity::None},
      {5, true, 0, 0, 9600, 8, StopBits::One, Parity::None},   // past the list: 9600
      {-1, true, 0, 0, 9600, 8, StopBits::One, Parity::None},
  };
  for (const Case& c : cases) {
    // Opened again and again without a Close, as when the dialog is confirmed a second time.
    ASSERT_TRUE(port_.Open(0, c.baudIndex, c.eight, c.stop, c.parity)) << c.baudIndex;
    auto s = peer_->Settings();
    EXPECT_EQ(s.baud, c.baud) << c.baudIndex;
    EXPECT_EQ(s.dataBits, c.bits) << c.baudIndex;
    EXPECT_EQ(s.stopBits, c.stopBits) << c.baudIndex;
    EXPECT_EQ(s.parity, c.par) << c.baudIndex;
  }
  EXPECT_TRUE(peer_->Dtr());
  EXPECT_TRUE(peer_->Rts());
  EXPECT_EQ(peer_->Timeouts().writePerByteMs, 10u);
  EXPECT_EQ(peer_->Timeouts().writeConstantMs, 1000u);
  // The one extra purge comes from the open in SetUp.
  EXPECT_EQ(peer_->Purges(), static_cast<int>(std::size(cases)) + 1);  // every open purges
}

TEST_F(HandlerLinkTest, OpenClosesTheOpenLineFirstAndFailsCleanly) {
  auto com3 = serial_->AddLine("COM3");
  // Position 2 is COM3. COM1 is still open from SetUp and has to be let go first.
  ASSERT_TRUE(port_.Open(2, 1, true, 0, 0));
  EXPECT_FALSE(peer_->IsOpen());
  EXPECT_TRUE(com3->IsOpen());
  // COM2 does not exist: the open fails and leaves nothing open.
  EXPECT_FALSE(port_.Open(1, 1, true, 0, 0));
  EXPECT_FALSE(port_.IsOpen());
  EXPECT_FALSE(com3->IsOpen());
  // Reading a closed port gives nothing and must not fail.
  EXPECT_TRUE(port_.Read().empty());
}

TEST_F(HandlerLinkTest, AFailedWriteIsTriedFiveTimesMore) {
  struct Case {
    const char* what;
    int failing;
    bool stalled;
    bool ok;
    int attempts;
    uint64_t waitedMs;
  };
  const std::string text = "FINISHFAIL";  // 10 bytes: a stalled write waits 10 x 10 + 1000 ms
  // One try and up to five retries, each retry after 100 ms. A stalled line adds its write timeout
  // to every try: 10 bytes x 10 ms + 1000 ms = 1100 ms, six times, plus 5 x 100 ms makes 7100 ms.
  const Case cases[] = {
      {"first try", 0, false, true, 1, 0},
      {"fifth retry", 5, false, true, 6, 500},
      {"line errors", 6, false, false, 6, 500},
      {"stalled handler", 0, true, false, 6, 6 * 1100 + 500},
  };
  for (const Case& c : cases) {
    // A fresh line per case, so its attempt counter starts at 0. The first case gets COM4, and as
    // Open counts from 0, its position is 3.
    auto line = serial_->AddLine(std::string("COM") + std::to_string(&c - cases + 4));
    ASSERT_TRUE(port_.Open(static_cast<int>(&c - cases) + 3, 1, true, 0, 0));
    line->FailNextWrites(c.failing);
    line->SetStalled(c.stalled);
    uint64_t before = clock_->TickMs();
    EXPECT_EQ(port_.Write(text), c.ok) << c.what;
    EXPECT_EQ(line->WriteAttempts(), c.attempts) << c.what;
    EXPECT_EQ(clock_->TickMs() - before, c.waitedMs) << c.what;
    // After failed tries the handler must still receive the text exactly once, or nothing at all
    // if every try failed.
    EXPECT_EQ(line->TakeReceived(), c.ok ? text : "") << c.what;
  }
}

TEST_F(HandlerLinkTest, ASentTextIsShownCutTo250Characters) {
  std::string text(300, 'x');
  ASSERT_TRUE(port_.Write(text));
  EXPECT_EQ(host_->Take(), Events{"Tx:" + std::string(250, 'x')});
  // The cut concerns the display alone: 250 characters are shown, but 300 go out on the line.
  EXPECT_EQ(peer_->TakeReceived(), text);
}

// ---- The handler's commands ----

TEST_F(HandlerLinkTest, EveryCommandGetsItsAnswer) {
  struct Case {
    std::string in;
    std::string reply;  // what the handler reads back
    Events events;
    uint64_t waitedMs;  // an echo waits 500 ms
  };
  // FINISH and CLOSE_AP are found anywhere in the text, while the other commands need a frame from
  // "@" to "+". An unknown frame is echoed, and so is @LOT. The last case has no "@...+" around
  // it, so it is kept without any answer.
  const Case cases[] = {
      {"FINISH", "FINISHFAIL", {"Rx:FINISH", "Tx:FINISHFAIL"}, 0},
      {"--FINISH--", "FINISHFAIL", {"Rx:--FINISH--", "Tx:FINISHFAIL"}, 0},
      {"xCLOSE_APy", "", {"Rx:xCLOSE_APy", "Quit"}, 0},
      {"@TIME_OUT+", "", {"Rx:@TIME_OUT+", "Stop"}, 0},
      {"@START_TEST XY10110000000000+",
       "@START_TEST RES 0200222222222222+",
       {"Rx:@START_TEST XY10110000000000+", "Tx:@START_TEST RES 0200222222222222+", "Start"},
       0},
      {"@HELLO+", "@HELLO+", {"Rx:@HELLO+", "Tx:@HELLO+"}, 500},
      // The echo is the frame as it came, bytes that the log masks included; what followed its
      // "+" is shown as received but is no part of the frame.
      {"@PING\x01+tail", "@PING\x01+", {"Rx:@PING\x01+tail", "Tx:@PING\x01+"}, 500},
      {"@LOT a|b|c|d+", "@LOT a|b|c|d+", {"Rx:@LOT a|b|c|d+", "Tx:@LOT a|b|c|d+"}, 500},
      // A command that is not in a frame is nothing yet.
      {"@START_TEST 1111", "", {}, 0},
  };
  for (const Case& c : cases) {
    // A new link per case, so no unfinished text from the case before is waiting in it.
    HandlerLink link(handler_, *host_, folder_);
    uint64_t before = clock_->TickMs();
    Feed(link, c.in);
    EXPECT_EQ(peer_->TakeReceived(), c.reply) << c.in;
    EXPECT_EQ(host_->Take(), c.events) << c.in;
    EXPECT_EQ(clock_->TickMs() - before, c.waitedMs) << c.in;
    // A case without events has consumed nothing, so the whole input must still be pending. After
    // a handled command the text is empty, the noise around it included.
    EXPECT_EQ(link.Pending(), c.events.empty() ? c.in : "") << c.in;
  }
}

TEST_F(HandlerLinkTest, StartFrameSetsTheSiteMaskFromItsFifteenthCharacter) {
  struct Case {
    std::string frame;
    std::string mask;
    std::string reply;
  };
  // "@START_TEST XY" is 14 characters long, so the mask begins at the fifteenth. A missing site
  // counts as 0. The reply has 0 for a selected site and 2 for an unselected one: 1011 and twelve
  // zeros give 0200 and twelve twos.
  const Case cases[] = {
      {"@START_TEST XY10110000000000+", "1011000000000000", "@START_TEST RES 0200222222222222+"},
      // One character per site: sites 15 and 16 are reachable, what follows is ignored.
      {"@START_TEST XY1111111111111111111+", "1111111111111111", "@START_TEST RES 0000000000000000+"},
      {"@START_TEST XY0000000000000011+", "0000000000000011", "@START_TEST RES 2222222222222200+"},
      {"@START_TEST XY11+", "1100000000000000", "@START_TEST RES 0022222222222222+"},
      {"@START_TEST XY+", "0000000000000000", "@START_TEST RES 2222222222222222+"},
      // Counted from the command's "@", whatever came before it.
      {"junk@START_TEST XY01+", "0100000000000000", "@START_TEST RES 2022222222222222+"},
  };
  for (const Case& c : cases) {
    HandlerLink link(handler_, *host_, folder_);
    Feed(link, c.frame);
    EXPECT_EQ(handler_.state.SiteMask(), c.mask) << c.frame;
    EXPECT_EQ(peer_->TakeReceived(), c.reply) << c.frame;
    // Keeps the events of one frame from piling up into the next.
    host_->Take();
  }
}

TEST_F(HandlerLinkTest, AFrameSplitOverReadsIsAssembled) {
  HandlerLink link(handler_, *host_, folder_);
  // The link stores the pieces, so the same link has to take them all. Until the "+" comes there
  // may be no reply and nothing shown.
  for (std::string part : {"@START_", "TEST XY1011", "0000000000"}) {
    Feed(link, part);
    EXPECT_EQ(peer_->TakeReceived(), "");
    EXPECT_TRUE(host_->Take().empty());
  }
  Feed(link, "+");
  EXPECT_EQ(peer_->TakeReceived(), "@START_TEST RES 0200222222222222+");
  EXPECT_EQ(handler_.state.SiteMask(), "1011000000000000");
}

// Two programs' handler lines in one process: each link sets only its own connection's mask and
// batch, and answers only on its own line.
TEST_F(HandlerLinkTest, TwoConnectionsSideBySideKeepTheirOwnMaskAndBatch) {
  auto otherPeer = serial_->AddLine("COM2");
  HandlerConnection other;
  ASSERT_TRUE(other.line.Open(1, 1, true, 0, 0));
  auto otherHost = std::make_shared<RecordingHost>();
  HandlerLink link(handler_, *host_, folder_);
  HandlerLink otherLink(other, *otherHost, folder_);

  // Two frames in one text; each is carried out and answered.
  Feed(link, "@START_TEST XY1100000000000000+@LOT a|b|c|d+");
  // Nothing was sent on the second line, so this poll must neither fail nor pick up the first
  // line's commands.
  ASSERT_TRUE(otherLink.Poll());
  EXPECT_EQ(handler_.state.SiteMask(), "1100000000000000");
  // The parentheses are needed because the preprocessor would split the braced list at its commas.
  EXPECT_EQ(handler_.state.Batch(), (HandlerBatch{"a", "b", "c", "d"}));
  EXPECT_EQ(other.state.SiteMask(), "1111111111111111");
  EXPECT_EQ(other.state.Batch(), HandlerBatch{});
  EXPECT_EQ(otherPeer->TakeReceived(), "");

  otherPeer->Send("@START_TEST XY0000000000000001+");
  ASSERT_TRUE(otherLink.Poll());
  EXPECT_EQ(other.state.SiteMask(), "0000000000000001");
  EXPECT_EQ(handler_.state.SiteMask(), "1100000000000000");
  EXPECT_EQ(otherPeer->TakeReceived(), "@START_TEST RES 2222222222222220+");
  // This line has not been read before, so both answers stand here in order, and nothing of the
  // other line's answer is among them.
  EXPECT_EQ(peer_->TakeReceived(), "@START_TEST RES 0022222222222222+@LOT a|b|c|d+");
  EXPECT_TRUE(otherHost->Saw("Start"));
  other.line.Close();
}

TEST_F(HandlerLinkTest, FiveHundredCharactersWithoutAFrameAreEchoedAndTheRestDropped) {
  HandlerLink link(handler_, *host_, folder_);
  // Read 100 bytes at a time, the fifth read fills the text: it is taken as a frame.
  Feed(link, std::string(600, 'x'));
  EXPECT_EQ(peer_->TakeReceived(), std::string(500, 'x'));
  EXPECT_EQ(host_->Take(), (Events{"Rx:" + std::string(250, 'x'), "Tx:" + std::string(250, 'x')}));
  EXPECT_EQ(link.Pending(), std::string(100, 'x'));
}

TEST_F(HandlerLinkTest, LotFieldsFillTheBatchTextsWhileTheirSeparatorsLast) {
  struct Case {
    std::string fields;
    HandlerBatch batch;
  };
  // Each of the first three texts is taken only if a separator follows it, and the fourth takes
  // what is left after the third separator. "A|B|C" therefore sets two texts and keeps p0 and h0,
  // while "|||" empties all four. In the fourth text a further "|" becomes a dot, as do
  // unprintable bytes, so "D|E" is kept as "D.E".
  const Case cases[] = {
      {"A|B|C|D", {"A", "B", "C", "D"}},
      {"A|B|C", {"A", "B", "p0", "h0"}},
      {"A", {"o0", "s0", "p0", "h0"}},
      {"|||", {"", "", "", ""}},
      {"A|B|C|D|E", {"A", "B", "C", "D.E"}},
      {"A\x7f|B|C|D\x01", {"A.", "B", "C", "D."}},
  };
  for (const Case& c : cases) {
    HandlerLink link(handler_, *host_, folder_);
    // Known earlier values, so a text that was kept can be told from one that was emptied.
    Feed(link, "@LOT o0|s0|p0|h0+");
    Feed(link, "@LOT " + c.fields + "+");
    EXPECT_EQ(handler_.state.Batch(), c.batch) << c.fields;
    // The masking applies to the stored batch only: the echo returns the bytes as they came.
    EXPECT_EQ(peer_->TakeReceived(), "@LOT o0|s0|p0|h0+@LOT " + c.fields + "+");
  }
  handler_.state.Reset();
  EXPECT_EQ(handler_.state.Batch(), HandlerBatch{});
  EXPECT_EQ(handler_.state.SiteMask(), "1111111111111111");
}

// ---- Commands that arrive together ----

using zql::mptool::testing::WaitFor;

// The line as on a station: a pseudo-terminal read through the Linux serial backend, its far end
// playing the handler. What the handler writes in one go is read by the link in one read.
class HandlerLinkPtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zql-handler-pty-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    root_ = pattern;
    fs::create_directories(root_ / "INI");
    std::ofstream(root_ / "INI" / "A.INI") << "[OEM]\r\nPN=PN-4711\r\n";
    char name[256] = {};
    // master_ is the handler's end. The slave's device path goes into name, and the backend opens
    // that device a second time.
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    // In the default mode a terminal echoes its input and translates line ends, which would look
    // like replies or altered commands.
    for (int fd : {master_, slave_}) {
      termios tio{};
      ASSERT_EQ(::tcgetattr(fd, &tio), 0);
      ::cfmakeraw(&tio);
      ASSERT_EQ(::tcsetattr(fd, TCSANOW, &tio), 0);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Maps COM1 to the pseudo-terminal. The file has to exist before the port is opened, since the
    // backend is given it to find the device.
    std::ofstream(root_ / "CFG1.INI") << "[Handler]\r\nCOM1=" << name << "\r\n";
    zql::platform::SetClock(clock_);
    zql::platform::SetSerial(std::make_shared<zql::platform::LinuxSerial>(root_ / "CFG1.INI"));
    ASSERT_TRUE(port_.Open(0, 1, true, 0, 0));
    port_.SetHost(host_);
  }
  void TearDown() override {
    port_.Close();
    zql::platform::SetSerial(nullptr);
    zql::platform::SetClock(nullptr);
    ::close(master_);
    ::close(slave_);
    fs::remove_all(root_);
  }

  // The handler writes `bytes` at once; the link polls only when all of them wait on the line.
  void SendTogether(HandlerLink& link, const std::string& bytes) {
    // At most 100 bytes should be sent here: the link reads no more at a time, and there is a
    // single poll below.
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_TRUE(WaitFor([&] {
      int waiting = 0;
      // FIONREAD counts the unread bytes at the program's end. Equality also demands that nothing
      // older is still lying there.
      return ::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting == static_cast<int>(bytes.size());
    }));
    ASSERT_TRUE(link.Poll());
  }
  // What the program sent back, once `size` bytes of it have come.
  std::string Replies(size_t size) {
    std::string got;
    WaitFor([&] {
      char buffer[256];
      // The master is non-blocking, so read returns an error when nothing is there and the inner
      // loop ends; the wait then tries again.
      for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
      return got.size() >= size;
    });
    // If the bytes never come, what has arrived is returned, and the caller's comparison shows the
    // difference.
    return got;
  }

  fs::path root_;
  int master_ = -1;
  int slave_ = -1;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  HandlerConnection handler_;
  SerialPort& port_ = handler_.line;
};

TEST_F(HandlerLinkPtyTest, EveryWholeCommandOfOneReadIsTakenInOrder) {
  struct Case {
    const char* what;
    std::string sent;
    std::string replies;
    Events events;
    std::string pending;
    HandlerBatch batch;
  };
  const std::string start1011 = "@START_TEST RES 0200222222222222+";
  const std::string start1 = "@START_TEST RES 0222222222222222+";
  // What follows a frame up to the next command is shown with that frame: "yy" appears after
  // "@HELLO+" but is not echoed. An unfinished frame at the end stays pending. A DOWNLOADINI name
  // without its suffix is dropped without a trace as soon as a whole frame follows it.
  const Case cases[] = {
      {"batch data, then the start",
       "@LOT op|sub|pc|hn+@START_TEST XY1011+",
       "@LOT op|sub|pc|hn+" + start1011,
       {"Rx:@LOT op|sub|pc|hn+", "Tx:@LOT op|sub|pc|hn+", "Rx:@START_TEST XY1011+", "Tx:" + start1011, "Start"},
       "",
       {"op", "sub", "pc", "hn"}},
      {"finish, then the start",
       "FINISH@START_TEST XY1+",
       "FINISHFAIL" + start1,
       {"Rx:FINISH", "Tx:FINISHFAIL", "Rx:@START_TEST XY1+", "Tx:" + start1, "Start"},
       "",
       {}},
      {"the start, then a setting file",
       "@START_TEST XY1+DOWNLOADINI a.ini",
       start1,
       {"Rx:@START_TEST XY1+", "Tx:" + start1, "Start", "Rx:DOWNLOADINI a.ini", "File:INI\\A.INI"},
       "",
       {}},
      {"a setting file, then the start",
       "DOWNLOADINI A.INI@START_TEST XY1+",
       start1,
       {"Rx:DOWNLOADINI A.INI", "File:INI\\A.INI", "Rx:@START_TEST XY1+", "Tx:" + start1, "Start"},
       "",
       {}},
      {"stop, then quit", "@TIME_OUT+CLOSE_AP", "", {"Rx:@TIME_OUT+", "Stop", "Rx:CLOSE_AP", "Quit"}, "", {}},
      {"quit, then stop", "CLOSE_AP@TIME_OUT+", "", {"Rx:CLOSE_AP", "Quit", "Rx:@TIME_OUT+", "Stop"}, "", {}},
      // Each frame is echoed alone; noise is shown with the command before it was.
      {"noise between frames",
       "xx@HELLO+yy@TIME_OUT+zz",
       "@HELLO+",
       {"Rx:xx@HELLO+yy", "Tx:@HELLO+", "Rx:@TIME_OUT+zz", "Stop"},
       "",
       {}},
      {"a frame still on its way", "@HELLO+@START_TE", "@HELLO+", {"Rx:@HELLO+", "Tx:@HELLO+"}, "@START_TE", {}},
      {"a name cut short by a frame", "DOWNLOADINI A@TIME_OUT+", "", {"Rx:@TIME_OUT+", "Stop"}, "", {}},
  };
  for (const Case& c : cases) {
    // Without the reset a batch set by one case would still stand in the next, which expects an
    // empty one.
    handler_.state.Reset();
    HandlerLink link(handler_, *host_, {"INI", root_ / "INI"});
    const uint64_t before = clock_->TickMs();
    // One poll has to carry out the whole text; a command left for a later read would be missing
    // from the events.
    SendTogether(link, c.sent);
    EXPECT_EQ(Replies(c.replies.size()), c.replies) << c.what;
    EXPECT_EQ(host_->Take(), c.events) << c.what;
    EXPECT_EQ(link.Pending(), c.pending) << c.what;
    EXPECT_EQ(handler_.state.Batch(), c.batch) << c.what;
    // Every echo waits on its own.
    const uint64_t echoes = std::count_if(c.events.begin(), c.events.end(),
                                          [](const std::string& e) { return e.starts_with("Tx:@") &&
                                                                            !e.starts_with("Tx:@START_TEST RES"); });
    // An echo is a sent text that starts with "@" but is not the start reply. The batch data case
    // has one and must take 500 ms, the finish case has none and must take 0.
    EXPECT_EQ(clock_->TickMs() - before, echoes * kHandlerEchoWaitMs) << c.what;
  }
  // The frame on its way is taken with its rest.
  HandlerLink link(handler_, *host_, {"INI", root_ / "INI"});
  SendTogether(link, "@START_");
  EXPECT_TRUE(host_->Take().empty());
  // The rest of the split frame arrives together with another whole frame, and the one poll must
  // complete the first and still take the second.
  SendTogether(link, "TEST XY1011+@TIME_OUT+");
  EXPECT_EQ(Replies(start1011.size()), start1011);
  EXPECT_EQ(host_->Take(), (Events{"Rx:@START_TEST XY1011+", "Tx:" + start1011, "Start", "Rx:@TIME_OUT+", "Stop"}));
}

// The opening empties the line once, before anybody reads it: what the handler sent before the
// program opened its line is gone, what it sent after is answered even when the first read
// comes later (the receive thread starts after the open).
TEST_F(HandlerLinkPtyTest, OnlyWhatCameBeforeTheOpenIsPurged) {
  // Closes the line opened in SetUp, so that the next bytes arrive while the program is not
  // listening. The test's own slave_ keeps the terminal alive meanwhile.
  port_.Close();
  const std::string stale = "DOWNLOADINI STALE.INI";
  ASSERT_EQ(::write(master_, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
  // Makes sure the old bytes are really queued. If they arrived after the open, its purge would
  // miss them and the test would fail by chance.
  ASSERT_TRUE(WaitFor([&] {
    int waiting = 0;
    return ::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting == static_cast<int>(stale.size());
  }));
  ASSERT_TRUE(port_.Open(0, 1, true, 0, 0));
  HandlerLink link(handler_, *host_, {"INI", root_ / "INI"});
  // Waits for exactly the new bytes, so old ones that survived the open would already fail here.
  SendTogether(link, "DOWNLOADINI A.INI");
  EXPECT_EQ(host_->Take(), (Events{"Rx:DOWNLOADINI A.INI", "File:INI\\A.INI"}));
}

// ---- Named setting files ----

TEST_F(HandlerLinkTest, NamedSettingFilesMustLieInTheSettingFolder) {
  struct Case {
    std::string in;
    std::string shown;
    std::optional<fs::path> file;  // relative to the program folder
  };
  // DOWNLOADINI takes a bare file name: separators, a colon or ".." are refused, even where SUB
  // exists. @AUTO_DOWNLOAD takes a path that begins with the setting folder's name and may go down
  // into SUB, or through ".." as long as it ends inside. INIX shows that comparing the first
  // letters of the folder is not enough. Letter case does not matter.
  const Case cases[] = {
      {"DOWNLOADINI A.INI", "INI\\A.INI", fs::path("INI/A.INI")},
      {"DOWNLOADINI a.ini", "INI\\A.INI", fs::path("INI/A.INI")},
      {"noise DOWNLOADINI A.INI and more", "INI\\A.INI", fs::path("INI/A.INI")},
      {"DOWNLOADINI NEW.INI", "INI\\NEW.INI", fs::path("INI/NEW.INI")},  // checked by the dialog
      {"DOWNLOADINI ..\\CFG1.INI", "INI\\..\\CFG1.INI", std::nullopt},
      {"DOWNLOADINI ...INI", "INI\\...INI", std::nullopt},
      {"DOWNLOADINI SUB\\A.INI", "INI\\SUB\\A.INI", std::nullopt},
      {"DOWNLOADINI SUB/A.INI", "INI\\SUB/A.INI", std::nullopt},
      {"DOWNLOADINI C:A.INI", "INI\\C:A.INI", std::nullopt},
      {"DOWNLOADINI .INI", "INI\\.INI", fs::path("INI/.INI")},
      {"@AUTO_DOWNLOAD INI\\A.INI+", "INI\\A.INI", fs::path("INI/A.INI")},
      {"@AUTO_DOWNLOAD ini/sub/../a.ini+", "ini/sub/../a.ini", fs::path("INI/A.INI")},
      {"@AUTO_DOWNLOAD INI\\SUB\\B.INI+", "INI\\SUB\\B.INI", fs::path("INI/SUB/B.INI")},
      {"@AUTO_DOWNLOAD INI\\..\\CFG1.INI+", "INI\\..\\CFG1.INI", std::nullopt},
      {"@AUTO_DOWNLOAD C:\\INI\\A.INI+", "C:\\INI\\A.INI", std::nullopt},
      {"@AUTO_DOWNLOAD INIX\\A.INI+", "INIX\\A.INI", std::nullopt},
      {"@AUTO_DOWNLOAD A.INI+", "A.INI", std::nullopt},
      {"@AUTO_DOWNLOAD INI\\+", "INI\\", std::nullopt},
  };
  for (const Case& c : cases) {
    HandlerLink link(handler_, *host_, folder_);
    Feed(link, c.in);
    auto named = host_->Named();
    ASSERT_FALSE(named.empty()) << c.in;
    EXPECT_EQ(named.back().shownPath, c.shown) << c.in;
    if (c.file) {
      ASSERT_TRUE(named.back().file.has_value()) << c.in;
      // Compared in canonical form because the two may be spelled differently. The weak variant is
      // used since NEW.INI does not exist and the strict one would report an error.
      EXPECT_EQ(fs::weakly_canonical(*named.back().file), fs::weakly_canonical(root_ / *c.file)) << c.in;
    } else {
      EXPECT_FALSE(named.back().file.has_value()) << c.in;
    }
    EXPECT_EQ(link.Pending(), "") << c.in;
    EXPECT_EQ(peer_->TakeReceived(), "") << c.in;  // the dialog answers, not the link
  }
}

TEST_F(HandlerLinkTest, WithoutASettingFolderNothingIsAccepted) {
  HandlerLink link(handler_, *host_, HandlerSettingFolder{});
  Feed(link, "DOWNLOADINI A.INI");
  Feed(link, "@AUTO_DOWNLOAD A.INI+");
  auto named = host_->Named();
  // Both commands are still passed on, just without a file, so the dialog can show and refuse
  // them.
  ASSERT_EQ(named.size(), 2u);
  EXPECT_FALSE(named[0].file.has_value());
  EXPECT_FALSE(named[1].file.has_value());
}

TEST_F(HandlerLinkTest, DownloadIniWaitsForTheIniSuffix) {
  HandlerLink link(handler_, *host_, folder_);
  // Without the suffix the end of the name is unknown, so the text is kept and nothing is
  // reported.
  Feed(link, "DOWNLOADINI A");
  EXPECT_TRUE(host_->Named().empty());
  Feed(link, ".ini");
  ASSERT_EQ(host_->Named().size(), 1u);
  // The received text keeps its lower case, while the shown path is in upper case.
  EXPECT_EQ(host_->Take(), (Events{"Rx:DOWNLOADINI A.ini", "File:INI\\A.INI"}));
}

TEST_F(HandlerLinkTest, TheDialogsCheckAnswersTheHandlerAndLogsTheChoice) {
  struct Case {
    std::string in;
    bool open;
    bool accepted;
    std::vector<std::string> lines;
    std::string reply;
  };
  const Case cases[] = {
      {"DOWNLOADINI A.INI", true, true,
       {"### Checking INI file:INI\\A.INI ###", "   PN:  PN-4711", "   Note:night shift", "Tx:DOWNLOADINIOK"},
       "DOWNLOADINIOK"},
      {"DOWNLOADINI MISSING.INI", true, false, {"### Checking INI file:INI\\MISSING.INI ###", "Tx:DOWNLOADINI Fail"},
       "DOWNLOADINI Fail"},
      // A refused path is answered like a missing file, even when the file exists.
      {"@AUTO_DOWNLOAD INI\\..\\CFG1.INI+", true, false,
       {"### Checking INI file:INI\\..\\CFG1.INI ###", "Tx:DOWNLOADINI Fail"}, "DOWNLOADINI Fail"},
      {"DOWNLOADINI MISSING.INI", false, false, {"### Checking INI file:INI\\MISSING.INI ###"}, ""},
  };
  for (const Case& c : cases) {
    // Opened anew for each case, because the last one closes the line.
    ASSERT_TRUE(port_.Open(0, 1, true, 0, 0));
    HandlerLink link(handler_, *host_, folder_);
    Feed(link, c.in);
    // The line goes away between the command and the check: the file is still checked, but no
    // reply is sent and no "Tx:" line listed.
    if (!c.open) port_.Close();
    SettingFileCheck check = CheckNamedSettingFile(host_->Named().back(), root_ / "LOG", port_);
    EXPECT_EQ(check.accepted, c.accepted) << c.in;
    EXPECT_EQ(check.listLines, c.lines) << c.in;
    EXPECT_EQ(peer_->TakeReceived(), c.reply) << c.in;
    if (c.accepted) {
      EXPECT_EQ(check.PN, "PN-4711");
      EXPECT_EQ(check.Note, "night shift");
    }
  }
  // One entry after all the cases: the accepted file is logged, the missing and the refused ones
  // are not.
  EXPECT_EQ(ReadFile(root_ / "LOG" / "Select_INI.log"),
            "\r\n\r\n2026-01-02 08:30:00\r\n\t   PN  : PN-4711\r\n\t   Note: night shift\r\n\t   INI_File=INI\\A.INI");
}

// A named file that opens but holds no product keys would let every disk pass: the handler is
// refused as for a missing file, and the dialog and the log say why.
TEST_F(HandlerLinkTest, ASettingFileWithoutProductKeysIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string why;  // empty: accepted
  };
  // The first two lack the section and the third has it without a key, and each gets its own
  // reason. The last starts with a UTF-8 byte order mark, which must not hide the [OEM] behind it.
  const Case cases[] = {
      {"NOOEM.INI", "[FEATURE_SETTING]\r\nFEATURE=1\r\n",
       "### Err: INI file [INI\\NOOEM.INI] has no [OEM] section ###"},
      {"EMPTY.INI", "", "### Err: INI file [INI\\EMPTY.INI] has no [OEM] section ###"},
      {"BLANK.INI", "[OEM]\r\n\r\n[ISP]\r\nBlock=2\r\n",
       "### Err: INI file [INI\\BLANK.INI] has an empty [OEM] section ###"},
      {"MARKED.INI", "\xEF\xBB\xBF[OEM]\r\nPN=PN-0815\r\nNote=marked\r\n", ""},
  };
  // The log is appended to, so the expected text grows with the cases and is compared as a whole
  // each time.
  std::string log;
  for (const Case& c : cases) {
    std::ofstream(root_ / "INI" / c.name, std::ios::binary) << c.text;
    HandlerLink link(handler_, *host_, folder_);
    Feed(link, std::string("DOWNLOADINI ") + c.name);
    SettingFileCheck check = CheckNamedSettingFile(host_->Named().back(), root_ / "LOG", port_);
    const std::string shown = std::string("INI\\") + c.name;
    if (c.why.empty()) {
      EXPECT_TRUE(check.accepted) << c.name;
      EXPECT_EQ(check.PN, "PN-0815");
      EXPECT_EQ(peer_->TakeReceived(), "DOWNLOADINIOK");
      log += "\r\n\r\n2026-01-02 08:30:00\r\n\t   PN  : PN-0815\r\n\t   Note: marked\r\n\t   INI_File=" + shown;
    } else {
      EXPECT_FALSE(check.accepted) << c.name;
      EXPECT_EQ(check.listLines,
                (std::vector<std::string>{"### Checking INI file:" + shown + " ###", c.why, "Tx:DOWNLOADINI Fail"}));
      EXPECT_EQ(peer_->TakeReceived(), "DOWNLOADINI Fail") << c.name;
      // Unlike a missing file, a file without product keys does leave an entry, with the reason in
      // place of the product texts.
      log += "\r\n\r\n2026-01-02 08:30:00\r\n\t   " + c.why + "\r\n\t   INI_File=" + shown;
    }
    EXPECT_EQ(ReadFile(root_ / "LOG" / "Select_INI.log"), log) << c.name;
  }
}

// ---- The traffic log ----

TEST_F(HandlerLinkTest, TheTrafficLogHoldsFramesMaskedAndEverythingSent) {
  port_.SetTrafficLog(root_ / "LOG");
  HandlerLink link(handler_, *host_, folder_);
  // The length is the count of bytes: @, A, B, 01, E9, {, z and +.
  Feed(link, std::string("@AB\x01\xE9{z+", 8));
  // One minute on, so the last entry carries the next minute's stamp.
  clock_->Advance(60 * 1000);
  Feed(link, "FINISH");  // not a frame: only the reply is logged
  // In the received frame the bytes 01, E9 and "{" become dots, while "z" just below "{" is kept.
  // The echo is logged with its bytes unchanged.
  EXPECT_EQ(ReadFile(root_ / "LOG" / "Handler.log"),
            std::string("\r\n2026-01-02 08:30 Rx: @AB...z+"
                        "\r\n2026-01-02 08:30 Tx: @AB\x01\xE9{z+"
                        "\r\n2026-01-02 08:31 Tx: FINISHFAIL"));
}

TEST_F(HandlerLinkTest, WithoutLogHandlerThereIsNoTrafficLog) {
  HandlerLink link(handler_, *host_, folder_);
  Feed(link, "@HELLO+");
  // Switched on and off again without traffic in between: that alone must not create the file, and
  // the second echo must not be logged.
  port_.SetTrafficLog(root_ / "LOG");
  port_.SetTrafficLog(std::nullopt);
  Feed(link, "@HELLO+");
  EXPECT_FALSE(fs::exists(root_ / "LOG" / "Handler.log"));
}

// ---- The end-of-test reply ----

TEST(EndOfTestReply, SitesPrintTheirResultOrWhyTheyHaveNone) {
  struct Case {
    const char* what;
    int duts;
    std::string mask;
    std::vector<std::pair<size_t, SiteOutcome>> sites;  // the others: recognised, result 0
    std::string reply;
  };
  const std::string allSelected(16, '1');
  // A site beyond the number of disks or outside the mask prints FF. A selected site without a
  // recognised disk prints 23, so an empty socket cannot read as 00. Results have at least two
  // digits: 5 gives 05, 100 stays 100, 101 becomes hexadecimal 65 and 114 becomes 72.
  const Case cases[] = {
      {"all good", 16, allSelected, {},
       "@TEST_DONE 1 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 +"},
      {"eight disks under test", 8, allSelected, {},
       "@TEST_DONE 1 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF +"},
      {"masked sites", 16, "0110000000000000", {},
       "@TEST_DONE 1 FF 00 00 FF FF FF FF FF FF FF FF FF FF FF FF FF +"},
      {"codes up to 100 in decimal, above in hex", 4, allSelected,
       {{0, {true, 5}}, {1, {true, 100}}, {2, {true, 101}}, {3, {true, 114}}},
       "@TEST_DONE 1 05 100 65 72 FF FF FF FF FF FF FF FF FF FF FF FF +"},
      {"code 255", 1, allSelected, {{0, {true, 255}}},
       "@TEST_DONE 1 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF +"},
      {"an empty selected socket is not a pass", 3, "1011111111111111",
       {{0, {false, 0}}, {1, {false, 0}}, {2, {true, 7}}},
       "@TEST_DONE 1 23 FF 07 FF FF FF FF FF FF FF FF FF FF FF FF FF +"},
  };
  for (const Case& c : cases) {
    std::array<SiteOutcome, kHandlerSites> sites;
    // Every site starts as recognised with result 0, and the case then overrides the ones it
    // names.
    sites.fill({true, 0});
    for (auto& [i, outcome] : c.sites) sites[i] = outcome;
    EXPECT_EQ(EndOfTestReply(sites, c.duts, c.mask), c.reply) << c.what;
  }
}

// ---- The thread ----

TEST_F(HandlerLinkTest, TheThreadAnswersWhileTheWindowSendsAndEndsWithTheLine) {
  HandlerLinkThread thread(handler_, host_, folder_);
  peer_->Send("@START_TEST XY10110000000000+");
  // The reply to the start frame goes out before Start is reported, so it is on the line before
  // the test writes anything itself.
  ASSERT_TRUE(WaitFor([&] { return host_->Saw("Start"); }));
  // The window answers at the end of the run while the thread keeps reading.
  std::array<SiteOutcome, kHandlerSites> sites;
  sites.fill({true, 0});
  std::string done = EndOfTestReply(sites, 16, handler_.state.SiteMask());
  peer_->Send("@PING+");
  // The receive thread may be writing its echo at this moment. Both texts have to come through
  // unbroken, but their order is open.
  ASSERT_TRUE(port_.Write(done));
  // The echo is shown before it has reached the line: wait for the bytes themselves.
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    // TakeReceived empties the line's buffer, so the pieces are gathered until both texts are
    // complete.
    got += peer_->TakeReceived();
    return got.find("@PING+") != std::string::npos && got.find(done) != std::string::npos;
  }));
  EXPECT_EQ(got.find("@START_TEST RES 0200222222222222+"), 0u);
  EXPECT_NE(got.find(done), std::string::npos);
  EXPECT_NE(got.find("@PING+"), std::string::npos);
  // 33 bytes of start reply, the end-of-test text and 6 bytes of echo: nothing sent twice and
  // nothing mixed in.
  EXPECT_EQ(got.size(), 33 + done.size() + 6);

  // Closing the line is enough to end the thread. It notices this on its own, so the test waits
  // for it.
  port_.Close();
  EXPECT_TRUE(WaitFor([&] { return !thread.Running(); }));
}

// The receive thread waits on its line, not on the clock: idle, it takes no sleeps, and the
// handler's command is acted on as it arrives.
TEST_F(HandlerLinkTest, TheThreadWaitsOnItsLineAndAnswersAtOnce) {
  HandlerLinkThread thread(handler_, host_, folder_);
  // Real time, since the fake clock does not drive a thread that waits on its line. Three stop
  // checks long gives an idle loop the chance to show a sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * kHandlerStopCheckMs));
  EXPECT_EQ(clock_->SleepCalls(), 0u);
  const auto start = std::chrono::steady_clock::now();
  peer_->Send("FINISH");
  ASSERT_TRUE(WaitFor([&] { return peer_->TakeReceived() == "FINISHFAIL"; }));
  // Measured on the real clock with a wide margin, so a busy machine does not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(clock_->SleepCalls(), 0u);
}

TEST_F(HandlerLinkTest, StopEndsTheThreadWithTheLineStillOpen) {
  HandlerLinkThread thread(handler_, host_, folder_);
  thread.Stop();
  // Asked straight after Stop without waiting, so Stop may return only when the thread has ended.
  EXPECT_FALSE(thread.Running());
  EXPECT_TRUE(port_.IsOpen());
}

}  // namespace
