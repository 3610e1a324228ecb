/*
 * Keeps the program's message box policy under a mutex and, at each set, translates it into the
 * shared widget library's own policy.
 */
#include "mptool/ui/message_box.h"

#include <mutex>

#include "mptool/handler_link.h"

namespace zql::mptool {

namespace {

constexpr const char* kProgramName = "ZQL_MP";

std::mutex g_mu;
MessageBoxPolicy g_policy;

}  // namespace

void SetMessageBoxPolicy(const MessageBoxPolicy& policy) {
  {
    std::lock_guard lock(g_mu);
    g_policy = policy;
  }
  widgets::BoxPolicy boxes;
  boxes.unattended = policy.handlerMode;
  // Without a handler line the callback stays empty; otherwise it keeps the raw pointer, so the
  // port must outlive this policy.
  if (const SerialPort* line = policy.handlerLine) boxes.handlerLineOpen = [line] { return line->IsOpen(); };
  boxes.logFolder = policy.logFolder;
  boxes.timeoutMs = policy.timeoutMs;
  boxes.programName = kProgramName;
  widgets::SetBoxPolicy(std::move(boxes));
}

MessageBoxPolicy CurrentMessageBoxPolicy() {
  std::lock_guard lock(g_mu);
  return g_policy;
}

}  // namespace zql::mptool
