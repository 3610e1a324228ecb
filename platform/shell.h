// The shell service: opens a folder or a web address for the user, never through a command line.
// Every request is checked here before any backend sees it, so that no backend can be handed an
// address that runs something: only http and https addresses, only plain folder texts.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zql::platform {

enum class ShellTarget { Folder, Address };

class ShellService {
 public:
  virtual ~ShellService() = default;
  // `target` has passed ShellRefusal. True when the backend opened it.
  virtual bool Open(ShellTarget kind, const std::string& target) = 0;
};

// Why `target` may not be opened; empty when it may. Addresses: "http://" or "https://" and a host,
// nothing a command interpreter would read (blanks, quotes, ; | & $ < > ` \ and control bytes).
// Folders: a drive root or a path, no scheme ("file:", "javascript:"), no control bytes, no text
// starting with '-' that a program would take for an option.
std::string ShellRefusal(ShellTarget kind, std::string_view target);

// Checked, then handed to the installed service; a refusal or a failure goes to the shell log.
bool OpenFolder(std::string_view folder);
bool OpenAddress(std::string_view address);

// Without a service installed nothing opens and the shell log says so.
ShellService& Shell();
void SetShell(std::shared_ptr<ShellService> service);
// Where the shell's lines go; standard error when none is set.
void SetShellLog(std::function<void(const std::string&)> log);

// Keeps what it was asked to open (tests).
class RecordingShell : public ShellService {
 public:
  bool Open(ShellTarget kind, const std::string& target) override {
    opened.emplace_back(kind, target);
    return true;
  }
  std::vector<std::pair<ShellTarget, std::string>> opened;
};

}  // namespace zql::platform
