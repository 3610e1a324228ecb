#include "tools/handler_peer/handler_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "settings/result_codes.h"
#include "platform/text_format.h"

namespace zql::tools {

namespace {

constexpr size_t kReadChunk = 256;
constexpr int kLastDecimalCode = 100;  // the program writes higher codes in hexadecimal
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
// How often a long wait looks whether the program is still there, and how often a drain or an
// exit wait looks again.
constexpr int kProgramCheckMs = 200;
constexpr int kPollStepMs = 20;
constexpr int kArrivalGraceMs = 200;
// What SIGTERM is given before SIGKILL follows.
constexpr int kKillGraceMs = 5'000;
constexpr double kMsPerSecond = 1000.0;

// The peer waits on a real line, so its time-outs are real time: a wait ends as soon as the
// program's bytes arrive.
using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool MakeRaw(int fd, std::optional<speed_t> speed) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (speed && (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0)) return false;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

std::optional<speed_t> SpeedOf(int baud) {
  switch (baud) {
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 115200: return B115200;
    default: return std::nullopt;
  }
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool IsHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
int ParseNumber(std::string_view s, int base) {
  int value = 0;
  for (char c : s) {
    int digit = c <= '9' ? c - '0' : (std::toupper(static_cast<unsigned char>(c)) - 'A' + kDecimalBase);
    value = value * base + digit;
  }
  return value;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Seconds(int ms) { return FormatText("%.1f s", {ms / kMsPerSecond}); }

void Pause(int ms) { ::poll(nullptr, 0, std::max(ms, 0)); }

// What has arrived so far, and waits for more.
class Conversation {
 public:
  Conversation(PeerLine& line, std::ostream& out, PeerProgram* program)
      : line_(line), out_(out), program_(program) {}

  bool Send(std::string_view bytes) {
    out_ << "Tx: " << bytes << "\n";
    if (line_.Send(bytes)) return true;
    out_ << "### the line refused the bytes\n";
    return false;
  }

  // Reads until `done(text)` finds what it waits for or the deadline passes. False on a
  // time-out or a failed line.
  template <typename Done>
  bool WaitUntil(SteadyClock::time_point deadline, Done done) {
    while (true) {
      if (done(text_)) return true;
      if (ProgramGone()) return false;
      const int left = RemainingMs(deadline);
      std::optional<std::string> got = line_.Receive(program_ ? std::min(left, kProgramCheckMs) : left);
      if (!got) {
        out_ << "### the line failed\n";
        failed_ = true;
        return false;
      }
      if (!got->empty()) {
        out_ << "Rx: " << Shown(*got) << "\n";
        text_ += *got;
        continue;
      }
      if (left == 0) return done(text_);
    }
  }

  // Sends `command` and again every resendMs until `done` or the time-out: the program purges
  // the line when it opens it, so a command sent before that is lost. Where the line tells of
  // the purge, the command goes again at once.
  template <typename Done>
  bool Ask(std::string_view command, int timeoutMs, int resendMs, Done done) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    do {
      // A purge reported before the command is sent has not touched it.
      WaitUntil(SteadyClock::now(), [](const std::string&) { return false; });
      if (failed_) return false;
      line_.TakePurge();
      if (!Send(command)) return false;
      const auto window = std::min(deadline, SteadyClock::now() + std::chrono::milliseconds(std::max(resendMs, 1)));
      bool purged = false;
      if (WaitUntil(window, [&](const std::string& t) { return done(t) || (purged = line_.TakePurge()); })) {
        if (done(text_)) return true;
        if (purged) out_ << "the program purged the line before it read the command: sending it again\n";
      }
      if (failed_) return false;
    } while (RemainingMs(deadline) > 0);
    return false;
  }

  std::string& text() { return text_; }

  // Whether the program the peer runs has ended (reported once); nobody answers any more then.
  bool ProgramGone() {
    if (!program_ || gone_) return gone_;
    if (std::optional<ProgramEnd> end = program_->Ended()) {
      out_ << "### the program ended while the peer waited for it: " << DescribeProgramEnd(*end) << "\n";
      gone_ = true;
      failed_ = true;
    }
    return gone_;
  }

 private:
  static std::string Shown(std::string_view bytes) {
    std::string shown;
    for (char c : bytes) {
      const auto u = static_cast<unsigned char>(c);
      shown += (u < 0x20 || u > 0x7E) ? '.' : c;
    }
    return shown;
  }

  PeerLine& line_;
  std::ostream& out_;
  PeerProgram* program_;
  std::string text_;
  bool failed_ = false;
  bool gone_ = false;
};

// After CLOSE_AP: the program's own end, reported. True when it ended by itself with exit 0.
bool AwaitProgramEnd(PeerProgram& program, int waitMs, std::ostream& out) {
  std::optional<ProgramEnd> end = program.WaitEnd(waitMs);
  if (!end) {
    out << "### the program did not end within " << Seconds(waitMs) << " of CLOSE_AP: killing it\n";
    end = program.Kill();
  }
  out << "program: " << DescribeProgramEnd(*end) << "\n";
  return end->Clean();
}

}  // namespace

FdLine::FdLine(int fd, int programEnd) : fd_(fd), programEnd_(programEnd) {
  int packet = 0;
  packetMode_ = ::ioctl(fd_, TIOCGPKT, &packet) == 0 && packet != 0;
}

FdLine::~FdLine() {
  if (fd_ >= 0) ::close(fd_);
}

bool FdLine::Send(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<std::string> FdLine::Receive(int waitMs) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, std::max(waitMs, 0));
  if (ready < 0) return errno == EINTR ? std::optional<std::string>(std::string()) : std::nullopt;
  if (ready == 0) return std::string();
  char buffer[kReadChunk];
  ssize_t n = ::read(fd_, buffer, sizeof buffer);
  if (n > 0 && packetMode_) {
    // Each read of a master in packet mode begins with a byte of its own: 0 before the program's
    // bytes, else what happened to the line (alone).
    if (buffer[0] != TIOCPKT_DATA) {
      purged_ = purged_ || (buffer[0] & TIOCPKT_FLUSHREAD) != 0;
      return std::string();
    }
    return std::string(buffer + 1, static_cast<size_t>(n - 1));
  }
  if (n > 0) return std::string(buffer, static_cast<size_t>(n));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return std::string();
  // The master side of a pty reads EIO while no program holds the slave: keep waiting.
  if (n < 0 && errno == EIO) {
    ::poll(nullptr, 0, std::min(std::max(waitMs, 0), 50));
    return std::string();
  }
  return std::nullopt;
}

bool FdLine::Drain(int waitMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  while (::tcdrain(fd_) != 0) {
    if (errno != EINTR) break;
  }
  if (programEnd_ < 0) return true;
  // A pseudo-terminal hands the written bytes to its other end a moment later: an empty input
  // queue right after the write may only mean they have not arrived yet. Until they have been
  // seen, an empty queue counts as taken only after a short grace (or when the wait is over).
  const auto grace = SteadyClock::now() + std::chrono::milliseconds(kArrivalGraceMs);
  bool seen = false;
  while (true) {
    int waiting = 0;
    if (::ioctl(programEnd_, FIONREAD, &waiting) != 0) return false;
    seen = seen || waiting > 0;
    const int left = RemainingMs(deadline);
    if (waiting == 0 && (seen || left == 0 || SteadyClock::now() >= grace)) return true;
    if (left == 0) return false;
    Pause(std::min(left, kPollStepMs));
  }
}

bool FdLine::TakePurge() { return std::exchange(purged_, false); }

std::string DescribeProgramEnd(const ProgramEnd& end) {
  if (end.exited) return FormatText("exit %d", {end.code});
  const char* name = ::strsignal(end.code);
  return FormatText("killed by signal %d (%s)", {end.code, name ? name : "unknown"});
}

std::unique_ptr<ChildProgram> ChildProgram::Start(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    if (error) *error = "no program to run";
    return nullptr;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int failed = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (failed != 0) {
    if (error) *error = argv[0] + ": " + std::strerror(failed);
    return nullptr;
  }
  return std::unique_ptr<ChildProgram>(new ChildProgram(pid));
}

ChildProgram::~ChildProgram() {
  // A peer that gives up leaves no program behind.
  if (!Ended()) Kill();
}

std::optional<ProgramEnd> ChildProgram::Ended() {
  if (end_) return end_;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got != pid_) return std::nullopt;
  end_ = WIFEXITED(status) ? ProgramEnd{true, WEXITSTATUS(status)} : ProgramEnd{false, WTERMSIG(status)};
  return end_;
}

std::optional<ProgramEnd> ChildProgram::WaitEnd(int waitMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
  while (true) {
    if (std::optional<ProgramEnd> end = Ended()) return end;
    const int left = RemainingMs(deadline);
    if (left == 0) return std::nullopt;
    Pause(std::min(left, kPollStepMs));
  }
}

ProgramEnd ChildProgram::Kill() {
  if (std::optional<ProgramEnd> end = Ended()) return *end;
  ::kill(pid_, SIGTERM);
  if (std::optional<ProgramEnd> end = WaitEnd(kKillGraceMs)) return *end;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  end_ = WIFEXITED(status) ? ProgramEnd{true, WEXITSTATUS(status)} : ProgramEnd{false, WTERMSIG(status)};
  return *end_;
}

std::optional<PtyPair> OpenPtyPair(std::string* error) {
  PtyPair pair;
  char name[256] = {};
  if (::openpty(&pair.master, &pair.slave, name, nullptr, nullptr) != 0) {
    if (error) *error = std::string("openpty: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Raw before the program opens it: no echo of our bytes, no line editing, no CR/LF changes.
  if (!MakeRaw(pair.slave, std::nullopt) || !MakeRaw(pair.master, std::nullopt)) {
    if (error) *error = std::string("raw mode: ") + std::strerror(errno);
    ::close(pair.master);
    ::close(pair.slave);
    return std::nullopt;
  }
  ::fcntl(pair.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(pair.slave, F_SETFD, FD_CLOEXEC);
  ::fcntl(pair.master, F_SETFL, ::fcntl(pair.master, F_GETFL) | O_NONBLOCK);
  // Packet mode: the program's purge at opening throws away what the peer sent before, and
  // the master's reads say so, so that the peer need not wait out its resend period.
  int packet = 1;
  if (::ioctl(pair.master, TIOCPKT, &packet) != 0) {
    if (error) *error = std::string("packet mode: ") + std::strerror(errno);
    ::close(pair.master);
    ::close(pair.slave);
    return std::nullopt;
  }
  pair.slavePath = name;
  return pair;
}

std::optional<int> OpenTerminal(const std::string& path, int baud, std::string* error) {
  std::optional<speed_t> speed = SpeedOf(baud);
  if (!speed) {
    if (error) *error = "unsupported baud rate";
    return std::nullopt;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!MakeRaw(fd, speed)) {
    if (error) *error = path + ": not a terminal";
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

std::string StartTestFrame(std::string_view mask) {
  std::string frame(kStartFrameLead);
  frame += kStartFrameFiller;
  frame += mask.substr(0, kStartMaskChars);
  frame += '+';
  return frame;
}

std::string ProgramSiteMask(std::string_view mask) {
  std::string sites(mask.substr(0, kStartMaskChars));
  sites.resize(kPeerSites, '0');
  return sites;
}

std::string ExpectedStartReply(std::string_view siteMask16) {
  std::string reply(kStartReplyLead);
  for (char c : siteMask16) reply += c == '0' ? '2' : '0';
  reply += '+';
  return reply;
}

std::optional<std::array<std::string, kPeerSites>> FindTestDone(std::string_view text) {
  const size_t at = text.find(kTestDoneLead);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t end = text.find('+', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(at + kTestDoneLead.size(), end - at - kTestDoneLead.size());
  std::array<std::string, kPeerSites> fields;
  size_t count = 0;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t blank = body.find(' ', pos);
    if (blank == std::string_view::npos) blank = body.size();
    if (blank > pos) {
      if (count == kPeerSites) return std::nullopt;
      fields[count++] = std::string(body.substr(pos, blank - pos));
    }
    pos = blank + 1;
  }
  if (count != kPeerSites) return std::nullopt;
  return fields;
}

std::optional<int> DecodeResultField(std::string_view field) {
  if (IsDecimal(field)) {
    const int decimal = field.size() <= 3 ? ParseNumber(field, kDecimalBase) : -1;
    if (decimal >= 0 && decimal <= kLastDecimalCode && settings::FindResultCode(decimal)) return decimal;
    if (field.size() == 2 && ParseNumber(field, kHexBase) > kLastDecimalCode) return ParseNumber(field, kHexBase);
    if (decimal >= 0 && decimal <= kLastDecimalCode) return decimal;
    return std::nullopt;
  }
  if (field.size() == 2 && IsHex(field)) return ParseNumber(field, kHexBase);
  return std::nullopt;
}

std::string ResultText(int code) {
  const settings::ResultCodeInfo* row = settings::FindResultCode(code);
  const char* text = row ? (row->automationText ? row->automationText : row->compactText) : nullptr;
  if (text) {
    // The list items begin with their number ("7 -   ", "28 -\t", "255-"): the number is shown apart.
    std::string_view t(text);
    size_t start = t.find('-');
    if (start != std::string_view::npos && start <= 4) {
      start = t.find_first_not_of(" \t", start + 1);
      if (start != std::string_view::npos) return std::string(t.substr(start));
    }
    return std::string(t);
  }
  if (code >= settings::rc::kPartitionFirst && code <= settings::rc::kPartitionLast) return "Layout of the disk failed.";
  if (code >= settings::rc::kFinalNoChipCode && code <= settings::rc::kFinalFileSystem) return "Final check (T2) failed.";
  return "Unknown result code.";
}

std::string PortResultLine(size_t site, bool selected, std::string_view field) {
  const int port = static_cast<int>(site) + 1;
  if (!selected) return FormatText("Port %2d: not tested", {port});
  std::optional<int> code = DecodeResultField(field);
  if (!code) return FormatText("Port %2d: unreadable result \"%s\"", {port, field});
  return FormatText("Port %2d: %3d %s", {port, *code, ResultText(*code)});
}

bool ValidSettingFileName(std::string_view name) {
  if (name.size() <= 4 || Upper(name.substr(name.size() - 4)) != ".INI") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || c == ':' || c == '+' || c == '@' || u < 0x20 || u > 0x7E;
  });
}

PeerExit RunHandlerPeer(const PeerOptions& options, PeerLine& line, std::ostream& out, PeerProgram* program) {
  Conversation talk(line, out, program);
  auto finish = [&](PeerExit code) {
    talk.Send(kCloseProgram);
    // Closed at once, the line would hang up and take CLOSE_AP with it; the program would then
    // be ended from outside and skip its exit steps.
    if (!talk.ProgramGone() && !line.Drain(options.drainMs)) {
      out << "### CLOSE_AP was not taken from the line within " << Seconds(options.drainMs) << "\n";
    }
    if (!program) return code;
    const bool clean = AwaitProgramEnd(*program, options.exitWaitMs, out);
    return clean || code == kLinkFailed ? code : kProgramFailed;
  };

  if (!options.settingFile.empty()) {
    const std::string command = std::string(kDownloadIni) + options.settingFile;
    const bool answered = talk.Ask(command, options.answerTimeoutMs, options.resendMs, [](const std::string& t) {
      return t.find(kDownloadOk) != std::string::npos || t.find(kDownloadFail) != std::string::npos;
    });
    if (!answered) {
      out << "### no answer to the setting file\n";
      return finish(kLinkFailed);
    }
    if (talk.text().find(kDownloadOk) == std::string::npos) {
      out << "### the program cannot use the setting file " << options.settingFile << "\n";
      return finish(kLinkFailed);
    }
    talk.text().clear();
    // The main window opens and scans its disks before it can start a run.
    talk.WaitUntil(SteadyClock::now() + std::chrono::milliseconds(options.settleMs),
                   [](const std::string&) { return false; });
    talk.text().clear();
  }

  const std::string siteMask = ProgramSiteMask(options.mask);
  const std::string expectedReply = ExpectedStartReply(siteMask);
  const bool started = talk.Ask(StartTestFrame(options.mask), options.answerTimeoutMs, options.resendMs,
                                [](const std::string& t) {
                                  size_t at = t.find(kStartReplyLead);
                                  return at != std::string::npos && t.find('+', at) != std::string::npos;
                                });
  if (!started) {
    out << "### no answer to the start\n";
    return finish(kLinkFailed);
  }
  {
    const size_t at = talk.text().find(kStartReplyLead);
    const std::string reply = talk.text().substr(at, talk.text().find('+', at) - at + 1);
    if (reply != expectedReply) {
      out << "### the start was answered " << reply << ", expected " << expectedReply << "\n";
      return finish(kLinkFailed);
    }
    talk.text().erase(0, at + reply.size());
  }

  auto done = [](const std::string& t) { return FindTestDone(t).has_value(); };
  bool ended = talk.WaitUntil(SteadyClock::now() + std::chrono::milliseconds(options.runTimeoutMs), done);
  if (!ended) {
    out << "### the run did not end in time: stopping it\n";
    talk.Send(kTimeOutFrame);
    ended = talk.WaitUntil(SteadyClock::now() + std::chrono::milliseconds(options.stopGraceMs), done);
  }
  if (!ended) {
    out << "### no end-of-test reply\n";
    return finish(kLinkFailed);
  }

  const auto fields = *FindTestDone(talk.text());
  bool allPassed = true;
  for (size_t site = 0; site < kPeerSites; ++site) {
    const bool selected = siteMask[site] != '0';
    out << PortResultLine(site, selected, fields[site]) << "\n";
    if (selected && DecodeResultField(fields[site]).value_or(-1) != 0) allPassed = false;
  }
  return finish(allPassed ? kAllPassed : kSomeFailed);
}

}  // namespace zql::tools
