/*
 * Turns a box specification into a Qt message box and decides whether that box may answer itself.
 * The blocking and the non-blocking call both build theirs in MakeBox, which notes the text and
 * starts the time-out; they differ in who waits and who deletes the box. The policy is shared
 * state that is copied out under a mutex at each use, so it has to be set before the first box for
 * its log folder and time-out to count.
 */
#include "widgets/message_box.h"

#include <unistd.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::widgets {

namespace {

constexpr const char* kOffscreenPlatform = "offscreen";
constexpr double kMsPerSecond = 1000.0;

// Guards g_policy and is held only while the policy is copied, so the handlerLineOpen callback
// runs unlocked and may read the policy itself without a deadlock.
std::mutex g_mu;
BoxPolicy g_policy;

QMessageBox::Icon QtIcon(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Error:
      return QMessageBox::Critical;
    case BoxIcon::Warning:
      return QMessageBox::Warning;
    case BoxIcon::Question:
      return QMessageBox::Question;
    case BoxIcon::Information:
      break;
  }
  return QMessageBox::Information;
}

QMessageBox::StandardButton QtButton(BoxAnswer answer) {
  switch (answer) {
    case BoxAnswer::Yes:
      return QMessageBox::Yes;
    case BoxAnswer::No:
      return QMessageBox::No;
    case BoxAnswer::Ok:
      break;
  }
  return QMessageBox::Ok;
}

const char* AnswerText(BoxAnswer answer) {
  switch (answer) {
    case BoxAnswer::Yes:
      return "Yes";
    case BoxAnswer::No:
      return "No";
    case BoxAnswer::Ok:
      break;
  }
  return "OK";
}

// A Yes/No box answers Yes or No; anything else there is taken as No.
BoxAnswer DefaultAnswer(const MessageBoxSpec& spec) {
  if (spec.buttons == BoxButtons::Ok) return BoxAnswer::Ok;
  return spec.defaultAnswer == BoxAnswer::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

// The box's lines on one line, blank ones left out.
std::string OneLineText(const std::string& text) {
  std::string out;
  size_t pos = 0;
  // The <= gives empty text, or text ending in a newline, one last empty line, which is then
  // dropped. "Disk full\r\n\n Retry?" comes out as "Disk full / Retry?".
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos) {
      if (!out.empty()) out += " / ";
      out += line.substr(first);
    }
    pos = end + 1;
  }
  return out;
}

std::string ProgramName() {
  const QString name = QCoreApplication::applicationName();
  return name.isEmpty() ? CurrentBoxPolicy().programName : name.toStdString();
}

// Lines end CRLF, as every log of the programs.
void AppendLog(const std::filesystem::path& folder, std::string_view text) {
  const std::filesystem::path path = platform::FindFileNoCase(folder / kMessageBoxLogName);
  std::string crlf;
  // Callers pass bare "\n"; a "\r\n" in the text would be written as "\r\r\n".
  for (char ch : text) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(crlf.data(), 1, crlf.size(), f);
    std::fclose(f);
  }
}

// To standard error and, with a log folder, to the log.
void Note(const std::string& note) {
  const std::string line = FormatText("%s: %s\n", {ProgramName(), note});
  // Standard error comes first and is flushed, so the note is out even when the log cannot be
  // written.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  const BoxPolicy policy = CurrentBoxPolicy();
  if (!policy.logFolder) return;
  std::error_code ec;
  // With an error code the call does not throw; if the folder cannot be made, the log's fopen
  // fails and the entry is dropped.
  std::filesystem::create_directories(*policy.logFolder, ec);
  // The newline leads the entry instead of ending it, so the file's last line stays open until the
  // next note.
  AppendLog(*policy.logFolder, FormatText("\n%s %s", {platform::TimestampText(platform::GetClock().Now()), note}));
}

std::string Described(const MessageBoxSpec& spec) {
  return FormatText("message box \"%s\": %s", {spec.title, OneLineText(spec.text)});
}

QMessageBox* MakeBox(const MessageBoxSpec& spec) {
  const QMessageBox::StandardButtons buttons =
      spec.buttons == BoxButtons::YesNo ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
  auto* box = new QMessageBox(QtIcon(spec.icon), QString::fromStdString(spec.title),
                              QString::fromStdString(spec.text), buttons, spec.parent);
  box->setDefaultButton(QtButton(DefaultAnswer(spec)));
  if (BoxesToStandardError()) Note(Described(spec));
  // Nobody will answer: the default answer is given after the time-out, as if clicked.
  if (UnattendedRun()) {
    // Whether the run is unattended is asked once, as the box is made: a handler line that opens
    // later starts no timer for a box already up.
    const int timeoutMs = CurrentBoxPolicy().timeoutMs;
    // As a child of the box, the timer dies with it and cannot fire on a deleted one.
    auto* timer = new QTimer(box);
    timer->setSingleShot(true);
    // The specification is captured by value because OpenMessageBox returns long before the timer
    // fires, and the caller's object may be gone by then.
    QObject::connect(timer, &QTimer::timeout, box, [box, spec, timeoutMs] {
      const BoxAnswer answer = DefaultAnswer(spec);
      Note(FormatText("%s - no answer within %s in an unattended run: took \"%s\"",
                      {Described(spec), FormatText("%.1f s", {timeoutMs / kMsPerSecond}), AnswerText(answer)}));
      // A click, unlike a plain close, sets clickedButton(), which AnswerOf reads, and ends exec()
      // just as a user's click does.
      if (QAbstractButton* button = box->button(QtButton(answer))) button->click();
    });
    timer->start(timeoutMs);
  }
  return box;
}

BoxAnswer AnswerOf(const QMessageBox& box, const MessageBoxSpec& spec) {
  if (spec.buttons == BoxButtons::Ok) return BoxAnswer::Ok;
  // Anything but a click on Yes counts as No, including a box closed without a button.
  return box.clickedButton() == box.button(QMessageBox::Yes) ? BoxAnswer::Yes : BoxAnswer::No;
}

}  // namespace

void SetBoxPolicy(BoxPolicy policy) {
  std::lock_guard lock(g_mu);
  g_policy = std::move(policy);
}

BoxPolicy CurrentBoxPolicy() {
  std::lock_guard lock(g_mu);
  return g_policy;
}

bool UnattendedRun() {
  const BoxPolicy policy = CurrentBoxPolicy();
  // The callback is optional, and calling an empty std::function would throw, so it is tested
  // first.
  return policy.unattended || (policy.handlerLineOpen && policy.handlerLineOpen());
}

bool BoxesToStandardError() {
  return QGuiApplication::platformName() == QLatin1String(kOffscreenPlatform) || ::isatty(STDERR_FILENO) == 0;
}

BoxAnswer ShowMessageBox(const MessageBoxSpec& spec) {
  // The parent may go while the box waits, and takes the box with it.
  QPointer<QMessageBox> box = MakeBox(spec);
  box->exec();
  if (!box) return DefaultAnswer(spec);
  const BoxAnswer answer = AnswerOf(*box, spec);
  // exec() only hides the box when it ends; left alone it would stay until its parent goes, or
  // leak without one.
  delete box;
  return answer;
}

void OpenMessageBox(const MessageBoxSpec& spec) {
  QMessageBox* box = MakeBox(spec);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace zql::widgets
