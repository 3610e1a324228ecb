// The message boxes of the Qt programs, shared by their windows.
//
// A station may run without a display (the offscreen platform), and in an unattended run nobody
// stands at it: a box there waits for a click that never comes and says nothing. So the text of
// each box also goes to standard error whenever the screen may have no reader (the offscreen
// platform, or standard error is not a terminal), and in an unattended run a box takes its
// default answer after a time-out, which it reports on standard error and in the log.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace zql::widgets {

inline constexpr int kUnattendedBoxTimeoutMs = 30'000;
inline constexpr const char* kMessageBoxLogName = "MessageBox.log";

enum class BoxIcon { Error, Warning, Question, Information };
enum class BoxButtons { Ok, YesNo };
enum class BoxAnswer { Ok, Yes, No };

struct MessageBoxSpec {
  QWidget* parent = nullptr;
  std::string title;
  std::string text;
  BoxIcon icon = BoxIcon::Information;
  BoxButtons buttons = BoxButtons::Ok;
  // The focused button, and what an unattended run takes when nobody answers (Yes or No for a
  // Yes/No box).
  BoxAnswer defaultAnswer = BoxAnswer::Ok;
};

// Shows the box modally and gives the answer.
BoxAnswer ShowMessageBox(const MessageBoxSpec& box);
// Shows the box without waiting for it (modal to its parent window only); it deletes itself
// once answered.
void OpenMessageBox(const MessageBoxSpec& box);

// How the program runs, set at start-up; window thread.
struct BoxPolicy {
  // Nobody at the station answers (a handler drives the program, or an unattended run).
  bool unattended = false;
  // Asked at each box: whether a line to a handler is open now, which counts as unattended too.
  std::function<bool()> handlerLineOpen;
  // Where the log "MessageBox.log" goes; none: no log.
  std::optional<std::filesystem::path> logFolder;
  int timeoutMs = kUnattendedBoxTimeoutMs;
  // The name the notes on standard error begin with when the application has none.
  std::string programName;
};
void SetBoxPolicy(BoxPolicy policy);
BoxPolicy CurrentBoxPolicy();

// Whether a box waiting now would wait for nobody.
bool UnattendedRun();
// Whether box texts also go to standard error: the offscreen platform, or standard error is no
// terminal (a log file, a pipe).
bool BoxesToStandardError();

}  // namespace zql::widgets
