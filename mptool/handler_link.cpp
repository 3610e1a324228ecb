/*
 * Talks to a disk handler over a serial line: received bytes are gathered, cut into commands and
 * turned into calls on the host, changes of the shared link state, and replies. HandlerLinkThread
 * polls the HandlerLink until it is stopped or the port is closed; TakeCommand finds the commands
 * and ActOnFrame carries out those that begin with "@". The site mask and batch data sit in
 * HandlerLinkState behind a mutex, so other threads can read them while the link runs. The
 * functions at the end build what the program itself sends: the verdict on a named setting file
 * and the results of a finished test.
 */
#include "mptool/handler_link.h"

#include <algorithm>
#include <cstdio>

#include "settings/setting_file.h"
#include "mptool/setting_record.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadIni = "DOWNLOADINI ";
constexpr std::string_view kIniSuffix = ".INI";
constexpr std::string_view kFinish = "FINISH";
constexpr std::string_view kFinishReply = "FINISHFAIL";
constexpr std::string_view kCloseAp = "CLOSE_AP";
constexpr std::string_view kAutoDownload = "@AUTO_DOWNLOAD ";
constexpr std::string_view kStartTest = "@START_TEST ";
constexpr std::string_view kStartReply = "@START_TEST RES ";
constexpr std::string_view kTimeOut = "@TIME_OUT";
constexpr std::string_view kLot = "@LOT ";
constexpr std::string_view kTestDone = "@TEST_DONE 1 ";
constexpr std::string_view kDownloadOk = "DOWNLOADINIOK";
constexpr std::string_view kDownloadFail = "DOWNLOADINI Fail";
// The mask of a start frame: from character 15 counted from its "@", one character for each of
// the 16 sites; a shorter mask is padded "0". (Taking only 14 characters would leave sites 15
// and 16 of a full station untestable under a handler.)
constexpr size_t kMaskOffset = 14;
constexpr size_t kMaskTaken = kHandlerSites;
constexpr size_t kSettingPathMax = 249;
constexpr uint8_t kFirstShown = 0x20;
constexpr uint8_t kLastShown = 'z';
const std::string kAllSites(kHandlerSites, '1');

// The folder text as the link joins it with a name: at most 249 characters, a trailing
// backslash removed unless it follows a colon.
std::string FolderText(const HandlerSettingFolder& settings) {
  std::string folder = settings.pathText.substr(0, kSettingPathMax);
  if (folder.size() >= 2 && folder.back() == '\\' && folder[folder.size() - 2] != ':') folder.pop_back();
  return folder;
}

// Both the configured folder and the handler's path pass through here, so the two kinds of
// separator compare as equal.
std::string Slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string TimeText(bool seconds) {
  platform::LocalTime t = platform::GetClock().Now();
  return seconds ? platform::TimestampText(t) : platform::MinuteTimestampText(t);
}

// Control characters and everything above "z" become ".".
std::string MaskUnshown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<uint8_t>(c);
    if (u < kFirstShown || u > kLastShown) c = '.';
  }
  return out;
}

}  // namespace

// ---- Named setting files ----

NamedSettingFile ResolveDownloadIni(std::string_view name, const HandlerSettingFolder& settings) {
  NamedSettingFile named;
  // The shown path is filled in even when no file is found, because the refusal message and the
  // log still name it.
  named.shownPath = FolderText(settings) + "\\" + std::string(name);
  // Only a plain file name is looked up. A separator, a colon or ".." could lead out of the
  // setting folder, so such a name leaves file unset and is later refused like a missing one.
  bool bare = !name.empty() && name.find_first_of("/\\:") == std::string_view::npos &&
              name.find("..") == std::string_view::npos;
  // The name arrives in upper case from TakeCommand, so the lookup has to ignore case to find the
  // file on a case-sensitive disk.
  if (bare && settings.folder) named.file = platform::FindFileNoCase(*settings.folder / std::string(name));
  return named;
}

NamedSettingFile ResolveAutoDownload(std::string_view path, const HandlerSettingFolder& settings) {
  NamedSettingFile named;
  named.shownPath = std::string(path);
  std::string folder = Slashes(FolderText(settings));
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string given = Slashes(path);
  // At least one character must follow the folder and its slash. With the folder "D:/SET" (6
  // characters), "D:/SET/" is too short, while "D:/SET/A.INI" passes and leaves "A.INI" from
  // position 7.
  if (!settings.folder || folder.empty() || given.size() <= folder.size() + 1) return named;
  // The slash right after the prefix matters: without that test "D:/SETUP/A.INI" would count as
  // lying in "D:/SET".
  if (UpperText(given.substr(0, folder.size())) != UpperText(folder) || given[folder.size()] != '/') return named;
  // The rest may not climb back out of the folder.
  named.file = platform::PathInFolder(*settings.folder, given.substr(folder.size() + 1));
  return named;
}

// ---- What the handler's commands set ----

bool SiteSelected(std::string_view mask, size_t site) { return site >= mask.size() || mask[site] != '0'; }

// A copy is returned, so the caller can go on using the mask after the lock is released and the
// link thread has set another.
std::string HandlerLinkState::SiteMask() const {
  std::lock_guard lock(mu_);
  return siteMask_;
}

HandlerBatch HandlerLinkState::Batch() const {
  std::lock_guard lock(mu_);
  return batch_;
}

// Mask and batch change under one lock, so each reader sees its value either before or after the
// reset. The mask of ones selects every site.
void HandlerLinkState::Reset() {
  std::lock_guard lock(mu_);
  siteMask_ = kAllSites;
  batch_ = {};
}

void HandlerLinkState::SetSiteMask(std::string mask) {
  std::lock_guard lock(mu_);
  siteMask_ = std::move(mask);
}

void HandlerLinkState::SetBatchFields(std::string_view fields) {
  std::lock_guard lock(mu_);
  // The order of the pointers is the order of the fields on the line: "A|B|C|D" sets opNum to A,
  // subLot to B, pcNum to C and handlerNum to D.
  std::array<std::string*, 3> leading = {&batch_.opNum, &batch_.subLot, &batch_.pcNum};
  for (std::string* field : leading) {
    size_t bar = fields.find('|');
    // A field is stored only when a bar ends it. "A|B" sets opNum to A and leaves the other three
    // as they were.
    if (bar == std::string_view::npos) return;
    *field = MaskUnshown(fields.substr(0, bar));
    fields.remove_prefix(bar + 1);
  }
  // The rest of the text goes into the last field; further bars in it are masked to ".".
  batch_.handlerNum = MaskUnshown(fields);
}

// ---- The serial line ----

SerialPort::~SerialPort() { Close(); }

// Close comes first and takes mu_ itself, so it has to finish before this function locks mu_. A
// failed Open therefore leaves the port closed, even if another one was open before.
bool SerialPort::Open(int portIndex, int baudIndex, bool eightDataBits, int stopCode, int parityCode) {
  Close();
  platform::SerialLineSettings line;
  // An index outside the baud table selects the default rate and is no error; unknown stop and
  // parity codes likewise fall back to one stop bit and no parity.
  line.baud = (baudIndex >= 0 && baudIndex < static_cast<int>(kHandlerBauds.size())) ? kHandlerBauds[baudIndex]
                                                                                      : kHandlerDefaultBaud;
  line.dataBits = eightDataBits ? 8 : 7;
  line.stopBits = stopCode == 1 ? platform::StopBits::OneAndHalf
                  : stopCode == 2 ? platform::StopBits::Two
                                  : platform::StopBits::One;
  line.parity = parityCode == 1 ? platform::Parity::Odd
                : parityCode == 2 ? platform::Parity::Even
                                  : platform::Parity::None;

  platform::SerialService& serial = platform::Serial();
  std::lock_guard lock(mu_);
  // The index counts from 0 and the port names from 1: index 0 opens COM1.
  platform::SerialHandle h = serial.Open(FormatText("COM%d", {portIndex + 1}));
  if (h == platform::kInvalidSerial) return false;
  // The steps stop at the first failure, and the handle is then closed here because handle_ does
  // not own it yet. Only a fully configured port is stored in handle_, so no other method can use
  // one halfway set up.
  bool ok = serial.Configure(h, line) &&
            serial.SetTimeouts(h, {kHandlerWritePerByteMs, kHandlerWriteConstantMs}) &&
            serial.SetModemLines(h, true, true) && serial.Purge(h);
  if (!ok) {
    serial.Close(h);
    return false;
  }
  handle_ = h;
  return true;
}

bool SerialPort::Close() {
  std::lock_guard lock(mu_);
  // Closing a closed port returns false and does nothing else, so the destructor and Open may call
  // Close at any time.
  if (handle_ == platform::kInvalidSerial) return false;
  bool ok = platform::Serial().Close(handle_);
  handle_ = platform::kInvalidSerial;
  return ok;
}

bool SerialPort::IsOpen() const {
  std::lock_guard lock(mu_);
  return handle_ != platform::kInvalidSerial;
}

void SerialPort::Purge() {
  std::lock_guard lock(mu_);
  if (handle_ != platform::kInvalidSerial) platform::Serial().Purge(handle_);
}

std::string SerialPort::Read() {
  std::array<uint8_t, kHandlerReadMax> buffer{};
  size_t got = 0;
  {
    std::lock_guard lock(mu_);
    // A closed port, a failed read and a silent line all give an empty string. Poll tells the
    // closed port apart by asking IsOpen first.
    if (handle_ == platform::kInvalidSerial) return {};
    if (!platform::Serial().Read(handle_, buffer, got)) return {};
  }
  return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

void SerialPort::WaitForBytes(uint32_t timeoutMs) {
  platform::SerialHandle handle = platform::kInvalidSerial;
  {
    // The handle is copied and the wait runs without the lock; holding mu_ for the whole timeout
    // would block writes from the windows.
    std::lock_guard lock(mu_);
    handle = handle_;
  }
  if (handle != platform::kInvalidSerial) platform::Serial().WaitReadable(handle, timeoutMs);
}

bool SerialPort::Write(std::string_view text) {
  // writeMu_ covers the message with all its retries, so two threads cannot mix their replies. mu_
  // is taken only for each attempt, which leaves the port free for reading and closing during the
  // gaps.
  std::lock_guard whole(writeMu_);
  LogTraffic(false, text);
  std::shared_ptr<HandlerHost> host;
  {
    // The pointer is copied under the lock and used after it: the copy keeps the host alive if
    // SetHost replaces it meanwhile, and ShowSent runs without logMu_ held.
    std::lock_guard lock(logMu_);
    host = host_;
  }
  if (host) host->ShowSent(std::string(text.substr(0, kHandlerShownTextMax)));
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The first attempt is not a retry, so there are kHandlerWriteRetries + 1 attempts in all.
  for (int attempt = 0; attempt <= kHandlerWriteRetries; ++attempt) {
    if (attempt > 0) platform::GetClock().SleepMs(kHandlerWriteRetryGapMs);
    size_t sent = 0;
    std::lock_guard lock(mu_);
    // A closed port counts as a failed attempt and does not end the loop, so a port reopened
    // during a gap can still take the message.
    if (handle_ == platform::kInvalidSerial) continue;
    if (platform::Serial().Write(handle_, bytes, sent)) return true;
  }
  return false;
}

void SerialPort::SetHost(std::shared_ptr<HandlerHost> host) {
  std::lock_guard lock(logMu_);
  host_ = std::move(host);
}

void SerialPort::SetTrafficLog(std::optional<fs::path> logFolder) {
  std::lock_guard lock(logMu_);
  logFolder_ = std::move(logFolder);
}

void SerialPort::LogTraffic(bool received, std::string_view bytes) {
  // The lock is held across the file append as well, so the records of the link thread and of a
  // writing window do not interleave.
  std::lock_guard lock(logMu_);
  if (!logFolder_) return;
  std::string record = FormatText("\r\n%s %s: ", {TimeText(false), received ? "Rx" : "Tx"});
  record.append(bytes);
  fs::path path = platform::FindFileNoCase(*logFolder_ / kHandlerLogName);
  // Binary append keeps the bytes as they came and the "\r\n" as written. A log that cannot be
  // opened is skipped without disturbing the traffic.
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(record.data(), 1, record.size(), f);
    std::fclose(f);
  }
}

// ---- The handler's commands ----

bool HandlerLink::Poll() {
  // Only a closed port returns false, which ends the link thread; silence on the line returns
  // true.
  if (!port_.IsOpen()) return false;
  std::string got = port_.Read();
  if (got.empty()) return true;
  // The length argument caps the gathered text, and bytes beyond it are dropped. The subtraction
  // cannot wrap: a text that reached the limit is cleared before Poll returns, so each call starts
  // below it.
  text_.append(got, 0, kHandlerAccumulateMax - text_.size());
  while (TakeCommand()) {
  }
  // Full, and nothing in it will ever end: taken as one frame so that the line is not stuck.
  if (text_.size() >= kHandlerAccumulateMax) {
    const std::string all = text_;
    text_.clear();
    ActOnFrame(all, all);
  }
  return true;
}

namespace {

enum class CommandKind { DownloadIni, Finish, CloseAp, Frame };
// The offset counts from the start of the searched text, not from the position the search began
// at.
struct CommandStart {
  CommandKind kind;
  size_t at;
};

// Where the first command at or after `from` begins; what lies before it is line noise.
std::optional<CommandStart> FindCommandStart(std::string_view text, size_t from) {
  std::optional<CommandStart> first;
  auto consider = [&](CommandKind kind, size_t at) {
    // The earliest position wins whatever the kind, so commands are carried out in the order they
    // arrived.
    if (at != std::string_view::npos && (!first || at < first->at)) first = CommandStart{kind, at};
  };
  consider(CommandKind::DownloadIni, text.find(kDownloadIni, from));
  consider(CommandKind::Finish, text.find(kFinish, from));
  consider(CommandKind::CloseAp, text.find(kCloseAp, from));
  consider(CommandKind::Frame, text.find('@', from));
  return first;
}

}  // namespace

bool HandlerLink::TakeCommand() {
  const std::optional<CommandStart> start = FindCommandStart(text_, 0);
  // The text stays in place, since it may be the first part of a command: "FINI" now and "SH" with
  // the next read.
  if (!start) return false;
  size_t end = 0;  // one past the command's own text
  switch (start->kind) {
    case CommandKind::DownloadIni: {
      const size_t name = start->at + kDownloadIni.size();
      // The search ignores case, and its result counts from the start of the name, while frame
      // counts from the start of text_. That is why name is added before the two are compared.
      const size_t ini = UpperText(std::string_view(text_).substr(name)).find(kIniSuffix);
      const size_t frame = text_.find('@', name);
      if (ini == std::string::npos || (frame != std::string::npos && frame < name + ini)) {
        if (frame == std::string::npos) return false;  // the rest of the name is on its way
        // A frame began before the name ended: no setting file was named.
        text_.erase(0, frame);
        return true;
      }
      // For "DOWNLOADINI A.INI" the name starts at 12, ".INI" is found 1 further on, and the end
      // is 12 + 1 + 4 = 17.
      end = name + ini + kIniSuffix.size();
      break;
    }
    case CommandKind::Finish:
      end = start->at + kFinish.size();
      break;
    case CommandKind::CloseAp:
      end = start->at + kCloseAp.size();
      break;
    case CommandKind::Frame: {
      const size_t plus = text_.find('+', start->at);
      if (plus == std::string::npos) return false;  // the rest of the frame is on its way
      end = plus + 1;
      break;
    }
  }
  // The command's share of the text runs to the next command; noise after the last one goes
  // with it.
  const std::optional<CommandStart> next = FindCommandStart(text_, end);
  const size_t shareEnd = next ? next->at : text_.size();
  // The host is shown the whole share, noise included, while only the command itself is acted on.
  // From "xx@TIME_OUT+FINISH" the share is "xx@TIME_OUT+", the command is "@TIME_OUT+", and
  // "FINISH" stays for the next round.
  const std::string received = text_.substr(0, shareEnd);
  const std::string command = text_.substr(start->at, end - start->at);
  // The share is removed before the command is carried out, so each pass of Poll's loop shortens
  // the text and the loop comes to an end.
  text_.erase(0, shareEnd);

  const std::string shown = received.substr(0, kHandlerShownTextMax);
  switch (start->kind) {
    case CommandKind::DownloadIni:
      host_.ShowReceived(shown);
      host_.SettingFileNamed(ResolveDownloadIni(UpperText(command.substr(kDownloadIni.size())), settings_));
      break;
    case CommandKind::Finish:
      host_.ShowReceived(shown);
      port_.Write(kFinishReply);
      break;
    case CommandKind::CloseAp:
      host_.ShowReceived(shown);
      host_.Quit();
      break;
    case CommandKind::Frame:
      ActOnFrame(command, received);
      break;
  }
  return true;
}

// The first matching keyword decides. A download, a start or a time-out returns early and is not
// echoed; what is left falls through to the echo at the end.
void HandlerLink::ActOnFrame(const std::string& raw, const std::string& received) {
  host_.ShowReceived(received.substr(0, kHandlerShownTextMax));
  port_.LogTraffic(true, MaskUnshown(received));
  // Masking replaces characters one for one, so a position found in frame is also valid in raw
  // until the cut at the plus.
  std::string frame = MaskUnshown(raw);
  if (size_t plus = frame.find('+'); plus != std::string::npos) frame.resize(plus);

  if (size_t at = frame.find(kAutoDownload); at != std::string::npos) {
    host_.SettingFileNamed(ResolveAutoDownload(std::string_view(frame).substr(at + kAutoDownload.size()), settings_));
    return;
  }
  if (size_t at = frame.find(kStartTest); at != std::string::npos) {
    // The mask starts two characters after the 12 of the keyword. "@START_TEST 1 1101+" gives
    // "1101", and a frame that ends earlier gives an empty mask, which the next line turns into
    // sixteen zeros.
    std::string mask = at + kMaskOffset < frame.size() ? frame.substr(at + kMaskOffset, kMaskTaken) : std::string();
    mask.resize(kHandlerSites, '0');
    std::string reply(kStartReply);
    // The reply turns the meaning round: "0" for a site that will be tested, "2" for one left out.
    // The mask "1101", padded, is answered with "0020222222222222".
    for (char c : mask) reply += c == '0' ? '2' : '0';
    reply += '+';
    // The mask is stored before StartRun, so the run it starts finds the new selection and not
    // that of the run before.
    state_.SetSiteMask(mask);
    port_.Write(reply);
    host_.StartRun();
    return;
  }
  if (frame.find(kTimeOut) != std::string::npos) {
    host_.StopRun();
    return;
  }
  // The batch data is stored without returning, so this frame still reaches the echo below. The
  // length is taken from frame, which was cut at the plus, so the end mark does not get into the
  // last field.
  if (size_t at = frame.find(kLot); at != std::string::npos) {
    // The field separator "|" lies above "z" and was masked in `frame`; the fields are split on
    // the frame as it came (same positions) and masked one by one.
    std::string fields = raw.substr(at + kLot.size(), frame.size() - at - kLot.size());
    state_.SetBatchFields(fields);
  }
  // Anything else, and the batch data, is echoed as it came.
  port_.Write(raw);
  // The wait runs on the thread that polls, so no further command is taken until it is over.
  platform::GetClock().SleepMs(kHandlerEchoWaitMs);
}

HandlerLinkThread::HandlerLinkThread(HandlerConnection& connection, std::shared_ptr<HandlerHost> host,
                                     HandlerSettingFolder settings)
    : host_(std::move(host)), link_(connection, *host_, std::move(settings)) {
  // The thread starts in the constructor body, after host_ and link_ have been initialised,
  // because its loop uses the link at once.
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      if (!link_.Poll()) break;
      // The wait is limited so that stop_ is looked at again even on a silent line; a longer limit
      // makes Stop take longer.
      link_.WaitForInput(kHandlerStopCheckMs);
    }
    // Reached both after Stop and when the port was closed, so running_ tells an owner that the
    // link ended by itself.
    running_.store(false);
  });
}

HandlerLinkThread::~HandlerLinkThread() { Stop(); }

void HandlerLinkThread::Stop() {
  // The flag has to be set before the join, or the loop would not end. The joinable test lets the
  // destructor call this again after an explicit Stop. A thread cannot join itself, so Stop must
  // not be called from a host callback that runs on the link thread.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

// ---- What the windows send ----

SettingFileCheck CheckNamedSettingFile(const NamedSettingFile& named, const std::optional<fs::path>& logFolder,
                                       SerialPort& port) {
  // The lines for the dialog are gathered in order as the check goes on. Whatever the result, an
  // open port gets exactly one answer, because the handler waits for it after naming a file.
  SettingFileCheck check;
  check.listLines.push_back(FormatText("### Checking INI file:%s ###", {named.shownPath}));
  // A name that was not resolved to a file is judged like one that cannot be opened.
  const settings::SettingFileVerdict verdict = named.file ? settings::JudgeSettingFile(*named.file) : settings::SettingFileVerdict::CannotOpen;
  std::optional<platform::Profile> file;
  // The file can still fail to open after it was judged usable; it is then refused as a missing
  // one, without an entry in the log.
  if (verdict == settings::SettingFileVerdict::Usable) file = platform::Profile::Open(*named.file);
  if (!file) {
    // A file that opens but cannot serve a run is told apart from a missing one on the dialog
    // and in the log; the handler hears the same refusal for both.
    if (verdict != settings::SettingFileVerdict::CannotOpen && verdict != settings::SettingFileVerdict::Usable) {
      const std::string why = settings::SettingFileVerdictText(verdict, named.shownPath);
      check.listLines.push_back(why);
      std::string log = FormatText("\n\n%s", {TimeText(true)});
      log += FormatText("\n\t   %s\n\t   INI_File=%s", {why, named.shownPath});
      AppendSelectionLog(logFolder, kSelectIniLogName, log);
    }
    // The "Tx:" line is listed only when the port is open, so the dialog does not claim an answer
    // that had no line to go out on.
    if (port.IsOpen()) {
      check.listLines.push_back(FormatText("Tx:%s", {kDownloadFail}));
      port.Write(kDownloadFail);
    }
    return check;
  }
  check.PN = file->GetString("OEM", "PN", "", kHandlerPnNoteMax);
  check.Note = file->GetString("OEM", "Note", "", kHandlerPnNoteMax);
  check.listLines.push_back(FormatText("   PN:  %s", {check.PN}));
  check.listLines.push_back(FormatText("   Note:%s", {check.Note}));
  std::string log = FormatText("\n\n%s", {TimeText(true)});
  log += FormatText("\n\t   PN  : %s\n\t   Note: %s", {check.PN, check.Note});
  log += FormatText("\n\t   INI_File=%s", {named.shownPath});
  AppendSelectionLog(logFolder, kSelectIniLogName, log);
  if (port.IsOpen()) {
    check.listLines.push_back(FormatText("Tx:%s", {kDownloadOk}));
    port.Write(kDownloadOk);
  }
  // Set only on this path, after the file was opened and its two texts were read, whether or not
  // the port was there to answer.
  check.accepted = true;
  return check;
}

// Writes one entry for each site, in site order and followed by a blank, and ends with a plus. The
// handler finds a site by its place in the text, so sites without a test still need an entry.
std::string EndOfTestReply(const std::array<SiteOutcome, kHandlerSites>& sites, int disksUnderTest,
                           std::string_view siteMask) {
  std::string reply(kTestDone);
  for (size_t i = 0; i < sites.size(); ++i) {
    // Sites past the number of disks and sites the mask leaves out get "FF". With two disks and
    // the mask "10", site 1 reports its result and the other sites read "FF"; a mask shorter than
    // the sites counts as selected for the rest.
    if (static_cast<int>(i) >= disksUnderTest || !SiteSelected(siteMask, i)) {
      reply += "FF ";
    } else if (!sites[i].recognised) {
      // An empty socket the handler expected a disk in has no result of its own; 0 would pass it.
      reply += FormatText("%02d ", {settings::rc::kNotRecognized});
    } else {
      int code = sites[i].result;
      // Codes up to 100 are written in decimal and larger ones in hexadecimal, which keeps those
      // up to 255 at two characters: 7 becomes "07", 100 becomes "100" and 200 becomes "C8".
      reply += FormatText(code <= 100 ? "%02d " : "%02X ", {code});
    }
  }
  reply += '+';
  return reply;
}

}  // namespace zql::mptool
