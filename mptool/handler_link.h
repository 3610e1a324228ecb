// The link to an automatic test handler over a serial line: the handler names the setting file,
// starts and stops runs, passes batch data and receives the per-site results of a run.
//
// `HandlerConnection` is a program's line and what the handler set over it (site mask, batch
// texts); the program owns it. `HandlerLink` reads and answers the handler's commands and
// `HandlerLinkThread` runs it for as long as the line is open. Neither touches a
// window: what a window does on a command goes through `HandlerHost`, which the handler dialog
// and the main window implement with queued calls.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "settings/result_codes.h"
#include "platform/serial_port.h"

namespace zql::mptool {

inline constexpr size_t kHandlerReadMax = 100;      // bytes taken from the line at a time
inline constexpr size_t kHandlerAccumulateMax = 500;
inline constexpr size_t kHandlerShownTextMax = 250;  // received and sent texts shown by the dialog
inline constexpr size_t kHandlerSites = 16;
inline constexpr const char* kHandlerLogName = "Handler.log";
inline constexpr const char* kSelectIniLogName = "Select_INI.log";

// A setting file as the handler named it.
struct NamedSettingFile {
  std::string shownPath;  // as the program shows and logs it: folder and name in the handler's form
  // The file of this system; nullopt when the name was refused (a path outside the setting
  // folder), which is answered like a file that does not exist.
  std::optional<std::filesystem::path> file;
};

// What the windows do on the handler's commands. Called from the link thread (and, for
// ShowSent, from whichever thread writes); implementations queue the work to their window.
class HandlerHost {
 public:
  virtual ~HandlerHost() = default;
  // The handler dialog's list: the text received so far, a text just sent (each at most
  // kHandlerShownTextMax characters). Dropped once the dialog has closed.
  virtual void ShowReceived(const std::string& text) = 0;
  virtual void ShowSent(const std::string& text) = 0;
  // The handler named a setting file; the dialog checks it (CheckNamedSettingFile).
  virtual void SettingFileNamed(const NamedSettingFile& file) = 0;
  // The main window's Start and Stop.
  virtual void StartRun() = 0;
  virtual void StopRun() = 0;
  // The handler ends the program: the dialog and the main window quit.
  virtual void Quit() = 0;
};

// Where handler-named setting files may come from: configuration [INI] Path.
struct HandlerSettingFolder {
  std::string pathText;                         // as written in the configuration
  std::optional<std::filesystem::path> folder;  // nullopt when absent or outside the program folder
};

// "DOWNLOADINI <name>": a bare file name in the setting folder; no folder part, no "..", no drive.
NamedSettingFile ResolveDownloadIni(std::string_view name, const HandlerSettingFolder& settings);
// "@AUTO_DOWNLOAD <path>": a path that lies inside the setting folder.
NamedSettingFile ResolveAutoDownload(std::string_view path, const HandlerSettingFolder& settings);

// ---- What the handler's commands set ----

bool SiteSelected(std::string_view mask, size_t site);

struct HandlerBatch {
  std::string opNum;       // OP NUM
  std::string subLot;      // SUB_Lot
  std::string pcNum;       // PC NUM
  std::string handlerNum;  // Handler NUM
  bool operator==(const HandlerBatch&) const = default;
};

// The site mask and batch texts the handler sent, kept for the runs it starts. The link thread
// writes them while the window thread reads them.
class HandlerLinkState {
 public:
  // Character i "0" means site i is not to be tested. Every site is tested until the handler
  // sends a mask.
  std::string SiteMask() const;
  HandlerBatch Batch() const;
  // The batch texts empty, the site mask forgotten.
  void Reset();
  void SetSiteMask(std::string mask);
  // "@LOT a|b|c|d" fields: a field whose separator is missing leaves it and the ones after
  // unchanged.
  void SetBatchFields(std::string_view fields);

 private:
  mutable std::mutex mu_;
  std::string siteMask_ = std::string(kHandlerSites, '1');
  HandlerBatch batch_;
};

// ---- The serial line ----

// Line settings by the handler dialog's list positions.
inline constexpr std::array<uint32_t, 5> kHandlerBauds = {4800, 9600, 19200, 38400, 115200};
inline constexpr uint32_t kHandlerDefaultBaud = 9600;  // any other index
inline constexpr uint32_t kHandlerWritePerByteMs = 10;
inline constexpr uint32_t kHandlerWriteConstantMs = 1000;
inline constexpr int kHandlerWriteRetries = 5;
inline constexpr uint32_t kHandlerWriteRetryGapMs = 100;

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens "COM<portIndex + 1>" (closing an open line first). stopCode: 0 one, 1 one and a half,
  // 2 two stop bits; parityCode: 0 none, 1 odd, 2 even. Any failing step closes the line again.
  bool Open(int portIndex, int baudIndex, bool eightDataBits, int stopCode, int parityCode);
  bool Close();
  bool IsOpen() const;
  void Purge();
  // What has arrived, at most kHandlerReadMax bytes; empty when nothing has (or the line is closed).
  std::string Read();
  // Returns as soon as bytes wait to be read, or after `timeoutMs` (at once when the line is
  // closed). Holds no lock while it waits: writes and Close go on meanwhile.
  void WaitForBytes(uint32_t timeoutMs);
  // Sends one whole text; texts of different threads never interleave. A failed write is tried
  // again up to kHandlerWriteRetries times.
  bool Write(std::string_view text);

  // Where sent texts are shown; nullptr for nowhere.
  void SetHost(std::shared_ptr<HandlerHost> host);
  // The traffic log "Handler.log" in this folder; nullopt (configuration LogHandler 0) for none.
  void SetTrafficLog(std::optional<std::filesystem::path> logFolder);
  void LogTraffic(bool received, std::string_view bytes);

 private:
  mutable std::mutex mu_;     // the handle
  std::mutex writeMu_;        // one whole text at a time
  std::mutex logMu_;          // the host and the traffic log
  platform::SerialHandle handle_ = platform::kInvalidSerial;
  std::shared_ptr<HandlerHost> host_;
  std::optional<std::filesystem::path> logFolder_;
};

// The handler's side of a program: its line and what came over it. The program owns one for as
// long as it runs and hands it to the dialog, the run control and the message boxes; two of them
// never see each other's line, mask or batch.
struct HandlerConnection {
  SerialPort line;
  HandlerLinkState state;
};

// ---- The handler's commands ----

inline constexpr uint32_t kHandlerEchoWaitMs = 500;
// The receive thread waits on its line for the handler's bytes; this long at most, so that Stop
// is answered within it.
inline constexpr uint32_t kHandlerStopCheckMs = 50;

class HandlerLink {
 public:
  HandlerLink(HandlerConnection& connection, HandlerHost& host, HandlerSettingFolder settings)
      : port_(connection.line), state_(connection.state), host_(host), settings_(std::move(settings)) {}
  // Takes what has arrived and acts on every whole command in it, in the order they came; a
  // command still on its way waits for the next read. False once the line is closed.
  bool Poll();
  // Waits until the handler's next bytes arrive, at most `timeoutMs`.
  void WaitForInput(uint32_t timeoutMs) { port_.WaitForBytes(timeoutMs); }
  // Everything received since the last command was taken (for tests and the dialog's view).
  const std::string& Pending() const { return text_; }

 private:
  // Acts on the first whole command of the text and takes it out; false when none is whole.
  bool TakeCommand();
  // `raw`: the frame as it came, acted on and echoed; `received`: its share of the text (what
  // the dialog shows and the traffic log records).
  void ActOnFrame(const std::string& raw, const std::string& received);

  SerialPort& port_;
  HandlerLinkState& state_;
  HandlerHost& host_;
  HandlerSettingFolder settings_;
  std::string text_;
};

// Runs a HandlerLink until the line closes or Stop is called.
class HandlerLinkThread {
 public:
  HandlerLinkThread(HandlerConnection& connection, std::shared_ptr<HandlerHost> host, HandlerSettingFolder settings);
  ~HandlerLinkThread();
  HandlerLinkThread(const HandlerLinkThread&) = delete;
  HandlerLinkThread& operator=(const HandlerLinkThread&) = delete;

  void Stop();
  bool Running() const { return running_.load(); }

 private:
  std::shared_ptr<HandlerHost> host_;
  HandlerLink link_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// ---- What the windows send ----

// The dialog's check of a named setting file: the lines for its list, the Select_INI.log entry
// and the answer to the handler (when the line is open). `accepted`: the dialog closes with OK
// and start-up goes on with the file.
struct SettingFileCheck {
  bool accepted = false;
  std::string PN;
  std::string Note;
  std::vector<std::string> listLines;
};
inline constexpr size_t kHandlerPnNoteMax = 79;
SettingFileCheck CheckNamedSettingFile(const NamedSettingFile& named,
                                       const std::optional<std::filesystem::path>& logFolder, SerialPort& port);

// How one site ended a run.
struct SiteOutcome {
  bool recognised = false;  // a disk was found on the site and went through the run
  settings::ResultCode result = settings::rc::kOk;
};
// "@TEST_DONE 1 " and one field per site: "FF " for a site beyond the disks under test or not
// selected by the mask, 23 for a selected site without a recognised disk, else the result (up
// to 100 in decimal, above in hexadecimal); then "+".
std::string EndOfTestReply(const std::array<SiteOutcome, kHandlerSites>& sites, int disksUnderTest,
                           std::string_view siteMask);

}  // namespace zql::mptool
