// Object names of the dialogs' controls: the numeric ids the templates give them.
#pragma once
#include <QString>

namespace zql::mptool {

inline constexpr int kIdOk = 1;
inline constexpr int kIdExit = 2;  // IDCANCEL

inline QString ControlName(int id) { return QStringLiteral("id%1").arg(id); }

// Log texts keep the CRLF line ends of the files they go into; a text field shows plain lines.
inline QString ShownText(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).replace(QStringLiteral("\r\n"),
                                                                                    QStringLiteral("\n"));
}

}  // namespace zql::mptool
