/*
 * Checks a folder or web address before handing it to the installed shell service. OpenFolder and
 * OpenAddress both go through OpenChecked, which asks ShellRefusal for a reason, logs it and stops
 * if there is one, and otherwise calls the service. One mutex guards the service, the retired
 * services and the log function, and it is released before a service or the log function is
 * called. A service taken straight from Shell() skips these checks.
 */
#include "platform/shell.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "platform/text_format.h"

namespace zql::platform {

namespace {

constexpr size_t kShellTargetLimit = 2048;
constexpr std::string_view kShellMetaCharacters = "\"'`;|$<>\\^{}";

std::mutex g_shellMu;
std::shared_ptr<ShellService> g_shell;
std::vector<std::shared_ptr<ShellService>> g_shellRetired;
std::function<void(const std::string&)> g_shellLog;

// The function is copied under the lock and called after it, so a log function may itself call
// SetShellLog or Shell() without deadlock, and replacing it meanwhile does not destroy the copy in
// use.
void ShellLog(const std::string& line) {
  std::function<void(const std::string&)> log;
  {
    std::lock_guard lock(g_shellMu);
    log = g_shellLog;
  }
  if (log) {
    log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

class NoShell : public ShellService {
 public:
  bool Open(ShellTarget kind, const std::string& target) override {
    ShellLog(FormatText("Nothing opened: no shell service to open %s %s",
                        {kind == ShellTarget::Folder ? "folder" : "address", target}));
    return false;
  }
};

// Only `text` is lowered, so `prefix` must be given in lower case.
bool AddressSchemeIs(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // text would count as control bytes.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::string AddressRefusal(std::string_view address) {
  std::string_view rest;
  if (AddressSchemeIs(address, "http://")) {
    rest = address.substr(7);
  } else if (AddressSchemeIs(address, "https://")) {
    rest = address.substr(8);
  } else {
    return "only http and https addresses are opened";
  }
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return "the address names no host";
  for (char c : address) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) return "the address holds a blank";
    if (kShellMetaCharacters.find(c) != std::string_view::npos) {
      return "the address holds a character a command line would read";
    }
  }
  // '?', '&' and '#' belong to addresses; they are still refused before the host ends, where a
  // command line would read them and no host name holds them.
  const size_t hostEnd = rest.find('/');
  const std::string_view host = rest.substr(0, hostEnd);
  if (host.find_first_of("?&#") != std::string_view::npos) return "the address's host holds ? & or #";
  return {};
}

// Needs a non-empty folder, as front() on an empty view is undefined; ShellRefusal turns empty
// text away first.
std::string FolderRefusal(std::string_view folder) {
  if (folder.front() == '-') return "the folder reads as an option";
  const size_t colon = folder.find(':');
  // A drive letter's colon is the only one a folder holds; any other names a scheme.
  if (colon != std::string_view::npos && colon != 1) return "the folder names a scheme";
  // A colon in second place passes only after a letter: "C:\jobs" goes on, "1:\jobs" does not.
  if (colon == 1 && std::isalpha(static_cast<unsigned char>(folder[0])) == 0) return "the folder names a scheme";
  // Looks for a second colon after the drive's, so "C:\a:b" is refused.
  if (folder.find(':', colon == std::string_view::npos ? 0 : colon + 1) != std::string_view::npos) {
    return "the folder names a scheme";
  }
  for (char c : folder) {
    // A shorter set than for addresses: a backslash separates folders, and names may hold a single
    // quote, ^ or braces.
    if (std::string_view("\"`;|$<>").find(c) != std::string_view::npos) {
      return "the folder holds a character a command line would read";
    }
  }
  return {};
}

}  // namespace

// The order matters: the empty test protects FolderRefusal, and the length test bounds the scans
// after it. Exactly 2048 bytes still pass.
std::string ShellRefusal(ShellTarget kind, std::string_view target) {
  if (target.empty()) return "nothing to open";
  if (target.size() > kShellTargetLimit) return "the text is too long";
  if (HasControlByte(target)) return "the text holds a control byte";
  return kind == ShellTarget::Address ? AddressRefusal(target) : FolderRefusal(target);
}

namespace {
bool OpenChecked(ShellTarget kind, std::string_view target) {
  const std::string refusal = ShellRefusal(kind, target);
  if (!refusal.empty()) {
    // the refused text is data, and is shown only as an argument, bounded
    ShellLog(FormatText("Not opened: %s (%s)", {refusal, target.substr(0, kShellTargetLimit)}));
    return false;
  }
  // Shell() has released the mutex by the time Open runs; NoShell relies on this, since its Open
  // logs and so takes the same mutex.
  return Shell().Open(kind, std::string(target));
}
}  // namespace

bool OpenFolder(std::string_view folder) { return OpenChecked(ShellTarget::Folder, folder); }
bool OpenAddress(std::string_view address) { return OpenChecked(ShellTarget::Address, address); }

ShellService& Shell() {
  std::lock_guard lock(g_shellMu);
  if (!g_shell) g_shell = std::make_shared<NoShell>();
  return *g_shell;
}

// The replaced service is kept for the life of the process, since an Open on it may still be
// running in another thread.
void SetShell(std::shared_ptr<ShellService> service) {
  std::lock_guard lock(g_shellMu);
  if (g_shell) g_shellRetired.push_back(g_shell);
  g_shell = std::move(service);
}

void SetShellLog(std::function<void(const std::string&)> log) {
  std::lock_guard lock(g_shellMu);
  g_shellLog = std::move(log);
}

}  // namespace zql::platform
