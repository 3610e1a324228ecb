// What the desktop is asked to open: web addresses as they are, a drive letter's folder under the
// folder its volume is at, nothing for a letter without one or a climb out of it.
#include <gtest/gtest.h>

#include "platform/qt/desktop_shell.h"

namespace {

using zql::platform::DesktopShell;
using zql::platform::ShellTarget;

TEST(DesktopShell, AddressesAndLettersFolders) {
  DesktopShell shell([](char letter) { return letter == 'E' ? std::string("/media/user/DISK") : std::string(); });
  struct Case {
    ShellTarget kind;
    std::string target;
    std::string url;  // empty: nothing opens
  } const cases[] = {
      {ShellTarget::Address, "https://example.com/a?b=1", "https://example.com/a?b=1"},
      {ShellTarget::Address, "file:///etc/passwd", ""},
      {ShellTarget::Folder, "E:\\", "file:///media/user/DISK"},
      {ShellTarget::Folder, "e:\\DOCS\\2024", "file:///media/user/DISK/DOCS/2024"},
      {ShellTarget::Folder, "E:\\..\\..\\etc", ""},
      {ShellTarget::Folder, "F:\\", ""},
      {ShellTarget::Folder, "/home/user", "file:///home/user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const QUrl url = shell.UrlOf(c.kind, c.target);
    EXPECT_EQ(url.isValid() && !url.isEmpty() ? url.toString().toStdString() : std::string(), c.url);
  }
  EXPECT_FALSE(DesktopShell().UrlOf(ShellTarget::Folder, "E:\\").isValid()) << "no letters known";
}

}  // namespace
