// The test handler's side of the RS232 link, played by a program: it names the setting file,
// starts a run on chosen sites, waits for the end-of-test reply, tells each port's result and
// ends the production program. Used to drive a production run on an emulated station.
#pragma once
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zql::tools {

inline constexpr size_t kPeerSites = 16;
// The program takes the mask from character 15 of the start frame (counted from its "@"), one
// character per site.
inline constexpr size_t kStartMaskChars = kPeerSites;
inline constexpr std::string_view kStartFrameLead = "@START_TEST ";
// Two characters stand between the command and the mask; the program does not read them.
inline constexpr std::string_view kStartFrameFiller = "00";
inline constexpr std::string_view kStartReplyLead = "@START_TEST RES ";
inline constexpr std::string_view kTestDoneLead = "@TEST_DONE 1 ";
inline constexpr std::string_view kDownloadIni = "DOWNLOADINI ";
inline constexpr std::string_view kDownloadOk = "DOWNLOADINIOK";
inline constexpr std::string_view kDownloadFail = "DOWNLOADINI Fail";
inline constexpr std::string_view kTimeOutFrame = "@TIME_OUT+";
inline constexpr std::string_view kCloseProgram = "CLOSE_AP";

// A byte line to the production program.
class PeerLine {
 public:
  virtual ~PeerLine() = default;
  virtual bool Send(std::string_view bytes) = 0;
  // What arrives within `waitMs` (returns as soon as anything has); empty after the wait;
  // nullopt when the line failed.
  virtual std::optional<std::string> Receive(int waitMs) = 0;
  // Waits at most `waitMs` until what was sent has left the line and, where the line can tell,
  // until the program has read it: a line closed before then hangs up and its last bytes are
  // thrown away. False when they are still waiting.
  virtual bool Drain(int waitMs) = 0;
  // Whether the program has thrown away what it had not read of the line (its purge when it
  // opens it) since the last call. Only a line that sees the program's end can tell; a serial
  // line cannot, and its commands are only sent again after the resend period.
  virtual bool TakePurge() { return false; }
};

// A terminal device (a serial port, or the master side of a pseudo-terminal), raw, on a file
// descriptor the line owns. `programEnd`, when given, is the program's end of a pseudo-terminal
// (not owned), on which the line sees what the program has not read yet. On a master in packet
// mode (OpenPtyPair) the line also learns of the program's purges.
class FdLine : public PeerLine {
 public:
  explicit FdLine(int fd, int programEnd = -1);
  ~FdLine() override;
  FdLine(const FdLine&) = delete;
  FdLine& operator=(const FdLine&) = delete;
  bool Send(std::string_view bytes) override;
  std::optional<std::string> Receive(int waitMs) override;
  bool Drain(int waitMs) override;
  bool TakePurge() override;

 private:
  int fd_;
  int programEnd_;
  bool packetMode_ = false;
  bool purged_ = false;
};

// How the production program ended.
struct ProgramEnd {
  bool exited = false;  // by itself, with `code` as its exit status; false: killed by signal `code`
  int code = 0;
  bool Clean() const { return exited && code == 0; }
  bool operator==(const ProgramEnd&) const = default;
};
// "exit 0", "killed by signal 15 (Terminated)".
std::string DescribeProgramEnd(const ProgramEnd& end);

// The production program when the peer runs it: CLOSE_AP must end it by itself, through its
// window's exit steps.
class PeerProgram {
 public:
  virtual ~PeerProgram() = default;
  // How it ended; nullopt while it runs. Does not wait.
  virtual std::optional<ProgramEnd> Ended() = 0;
  // Waits at most `waitMs` for its end.
  virtual std::optional<ProgramEnd> WaitEnd(int waitMs) = 0;
  // Ends it (SIGTERM, then SIGKILL when that is not enough) and waits for it.
  virtual ProgramEnd Kill() = 0;
};

// A child process started from `argv` (the first element found in PATH like a shell does).
class ChildProgram : public PeerProgram {
 public:
  static std::unique_ptr<ChildProgram> Start(const std::vector<std::string>& argv, std::string* error);
  ~ChildProgram() override;
  std::optional<ProgramEnd> Ended() override;
  std::optional<ProgramEnd> WaitEnd(int waitMs) override;
  ProgramEnd Kill() override;
  int Pid() const { return pid_; }

 private:
  explicit ChildProgram(int pid) : pid_(pid) {}
  int pid_;
  std::optional<ProgramEnd> end_;
};

// A pseudo-terminal pair in raw mode: the peer talks on `master`; the program opens
// `slavePath`. The slave side stays open here so that the line does not hang up while the
// program closes and opens it again. The master is in packet mode: its reads tell when the
// program flushes the line.
struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};
std::optional<PtyPair> OpenPtyPair(std::string* error);
// An existing terminal device, raw, 8N1 at `baud`.
std::optional<int> OpenTerminal(const std::string& path, int baud, std::string* error);

// "@START_TEST " + filler + the mask of sites 1-16 + "+". `mask` holds one character per site,
// "0" for a site not to be tested; at most kStartMaskChars.
std::string StartTestFrame(std::string_view mask);
// The 16-site mask the program makes of it: the given characters, padded with "0".
std::string ProgramSiteMask(std::string_view mask);
// The start reply the program owes for that mask: "0" for a site to test, "2" for one not.
std::string ExpectedStartReply(std::string_view siteMask16);

// The 16 fields of an end-of-test reply found in `text`; nullopt while it is incomplete or
// malformed.
std::optional<std::array<std::string, kPeerSites>> FindTestDone(std::string_view text);

// A site's field as a result code. The program writes codes up to 100 in decimal and higher
// ones in hexadecimal, so some fields read both ways; a decimal reading that names a code of
// the table wins. nullopt for a field that is no number.
std::optional<int> DecodeResultField(std::string_view field);
// The result code's text for the operator.
std::string ResultText(int code);

// One line per port: "Port  3:  07 Too many bad blocks." or "Port 15: not tested".
std::string PortResultLine(size_t site, bool selected, std::string_view field);

struct PeerOptions {
  std::string settingFile;            // "DOWNLOADINI <name>" first; empty: none
  std::string mask = std::string(kStartMaskChars, '1');
  int answerTimeoutMs = 30'000;       // for the answers to DOWNLOADINI and @START_TEST
  // A command unanswered this long is sent again; on a line that tells of the program's purges
  // (a pseudo-terminal), a command the purge threw away is sent again at once.
  int resendMs = 2'000;
  int settleMs = 3'000;               // between the accepted setting file and the start
  int runTimeoutMs = 30 * 60'000;     // for the end-of-test reply
  int stopGraceMs = 60'000;           // after @TIME_OUT, for the reply of the stopped run
  int drainMs = 10'000;               // for the program to take CLOSE_AP from the line
  int exitWaitMs = 60'000;            // after CLOSE_AP, for the program's own end (its exit steps)
};

// kProgramFailed: the program the peer ran did not end by itself with exit status 0 after
// CLOSE_AP (it was killed, or failed); the run's results may still be complete.
enum PeerExit { kAllPassed = 0, kSomeFailed = 1, kLinkFailed = 2, kProgramFailed = 3 };

// The whole conversation; every step is reported on `out`. The program is told to end
// (CLOSE_AP) whatever the outcome; with `program` given, the peer then waits for its end and
// reports how it ended. A program that ends while the peer waits for an answer ends the
// conversation.
PeerExit RunHandlerPeer(const PeerOptions& options, PeerLine& line, std::ostream& out,
                        PeerProgram* program = nullptr);

// A setting-file name the program accepts from DOWNLOADINI: a bare file name ending ".INI"
// (any case).
bool ValidSettingFileName(std::string_view name);

}  // namespace zql::tools
