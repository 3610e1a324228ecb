// The shell service of the GUI programs: a folder or a web address opened by the desktop
// (QDesktopServices), never through a command line. Needs a QGuiApplication.
#pragma once
#include "platform/shell.h"

namespace zql::platform {

class DesktopShell : public ShellService {
 public:
  bool Open(ShellTarget kind, const std::string& target) override;
};

}  // namespace zql::platform
