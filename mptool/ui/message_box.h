// Every message box of the production program goes through here: the boxes of the shared
// widget library, with the program's own policy (its handler line, its log folder).
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "widgets/message_box.h"

namespace zql::mptool {

class SerialPort;

using widgets::BoxAnswer;
using widgets::BoxButtons;
using widgets::BoxIcon;
using widgets::BoxesToStandardError;
using widgets::kMessageBoxLogName;
using widgets::kUnattendedBoxTimeoutMs;
using widgets::MessageBoxSpec;
using widgets::OpenMessageBox;
using widgets::ShowMessageBox;
using widgets::UnattendedRun;

// How the program runs, set at start-up; window thread.
struct MessageBoxPolicy {
  // Started in the handler's mode: nobody at the station answers. A handler line that is open
  // counts as such too, whatever the mode.
  bool handlerMode = false;
  // The program's handler line; none: the program has no handler line.
  const SerialPort* handlerLine = nullptr;
  // Where the log "MessageBox.log" goes; none: no log.
  std::optional<std::filesystem::path> logFolder;
  int timeoutMs = kUnattendedBoxTimeoutMs;
};
void SetMessageBoxPolicy(const MessageBoxPolicy& policy);
MessageBoxPolicy CurrentMessageBoxPolicy();

}  // namespace zql::mptool
