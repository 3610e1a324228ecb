#include "platform/qt/desktop_shell.h"

#include <QDesktopServices>
#include <QUrl>

namespace zql::platform {

bool DesktopShell::Open(ShellTarget kind, const std::string& target) {
  const QString text = QString::fromStdString(target);
  const QUrl url = kind == ShellTarget::Folder ? QUrl::fromLocalFile(text) : QUrl(text, QUrl::StrictMode);
  if (!url.isValid()) return false;
  return QDesktopServices::openUrl(url);
}

}  // namespace zql::platform
