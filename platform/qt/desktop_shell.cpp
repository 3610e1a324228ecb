/*
 * Turns a target into a URL and hands it to the desktop. UrlOf makes every decision and returns an
 * empty URL as its refusal, which Open tests before anything reaches QDesktopServices.
 */
#include "platform/qt/desktop_shell.h"

#include <QDesktopServices>
#include <QDir>
#include <QRegularExpression>
#include <cctype>

namespace zql::platform {

DesktopShell::DesktopShell(std::function<std::string(char)> rootOfLetter) : rootOfLetter_(std::move(rootOfLetter)) {}

QUrl DesktopShell::UrlOf(ShellTarget kind, const std::string& target) const {
  if (kind == ShellTarget::Address) {
    QUrl url(QString::fromStdString(target), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") ? url : QUrl();
  }
  const bool letter = target.size() >= 2 && target[1] == ':' && std::isalpha(static_cast<unsigned char>(target[0]));
  if (!letter) return QUrl::fromLocalFile(QString::fromStdString(target));
  const std::string root =
      rootOfLetter_ ? rootOfLetter_(static_cast<char>(std::toupper(static_cast<unsigned char>(target[0])))) : "";
  if (root.empty()) return QUrl();
  // The rest of the folder under the volume's root, a name at a time: no climb out of it.
  QString path = QString::fromStdString(root);
  // For "e:\DOCS\2024" the names are DOCS and 2024. Skipping empty parts drops the leading
  // separator, so "E:\" leaves no names and gives the root itself.
  for (const QString& name : QString::fromStdString(target.substr(2)).split(QRegularExpression("[\\\\/]"),
                                                                           Qt::SkipEmptyParts)) {
    if (name == "." || name == "..") return QUrl();
    path = QDir(path).filePath(name);
  }
  return QUrl::fromLocalFile(path);
}

bool DesktopShell::Open(ShellTarget kind, const std::string& target) {
  const QUrl url = UrlOf(kind, target);
  return url.isValid() && !url.isEmpty() && QDesktopServices::openUrl(url);
}

}  // namespace zql::platform
