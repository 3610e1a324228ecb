/*
 * Fills the shared about box with this program's title, product line and version, and runs it
 * modally from the stack, so it is gone when the call returns.
 */
#include "mptool/ui/dialogs/about_dialog.h"

#include "settings/build_time_settings.h"

namespace zql::mptool {

namespace {

widgets::AboutText Text() {
  return {QStringLiteral("About ZQL_Test"), QStringLiteral("ZQL_MP, USB Mass Production Utility"),
          QStringLiteral("Version %1").arg(QLatin1String(settings::kToolVersionText))};
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : widgets::AboutBox(Text(), parent) {}

void ShowAboutDialog(QWidget* parent) {
  AboutDialog dialog(parent);
  dialog.exec();
}

}  // namespace zql::mptool
