// Object names of the dialogs' controls: "id" and the numeric id the dialog templates give them,
// so that tests and the main window find them. OK and Cancel carry the usual ids 1 and 2.
#pragma once
#include <QString>

namespace zql::mptool {

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

inline QString ControlName(int id) { return QStringLiteral("id%1").arg(id); }

}  // namespace zql::mptool
