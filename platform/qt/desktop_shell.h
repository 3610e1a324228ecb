// The shell service of the GUI programs: a folder or a web address opened by the desktop
// (QDesktopServices), never through a command line. A folder named by a drive letter ("E:\",
// "E:\DOCS") opens where that letter's volume is on this machine. Needs a QGuiApplication.
#pragma once
#include <QUrl>
#include <functional>
#include <string>

#include "platform/shell.h"

namespace zql::platform {

class DesktopShell : public ShellService {
 public:
  // `rootOfLetter`: the folder a drive letter's volume is at (on Linux its mount point,
  // MountPointOfLetter); empty for none. Unset: a folder named by a letter does not open.
  explicit DesktopShell(std::function<std::string(char letter)> rootOfLetter = {});
  bool Open(ShellTarget kind, const std::string& target) override;
  // What the desktop is asked to open; an invalid address when there is nothing to open.
  QUrl UrlOf(ShellTarget kind, const std::string& target) const;

 private:
  std::function<std::string(char)> rootOfLetter_;
};

}  // namespace zql::platform
