// CardCfg: the launcher form, which opens the forms that write the production program's
// configuration file and its setting files.
//
// CARDCFG_SCREENSHOTS=<folder> (for the documentation): the program opens its three forms, fills
// them with a sample product as an operator would, saves a picture of each into the folder
// ("cardcfg-launcher.png", "cardcfg-main-config.png", "cardcfg-setting.png") and quits.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <cstdio>

#include "cardcfg/app/windows.h"

namespace {

constexpr const char* kScreenshotVariable = "CARDCFG_SCREENSHOTS";

void Click(QWidget* form, const char* name) {
  if (auto* b = form->findChild<QAbstractButton*>(name)) b->click();
}

void Type(QWidget* form, const char* name, const QString& text) {
  if (auto* e = form->findChild<QLineEdit*>(name)) e->setText(text);
}

bool Grab(QWidget* form, const QDir& folder, const char* file) {
  form->adjustSize();
  const QString path = folder.filePath(file);
  if (form->grab().save(path)) return true;
  std::fprintf(stderr, "CardCfg: cannot write %s\n", path.toLocal8Bit().constData());
  return false;
}

bool TakeScreenshots(zql::cardcfg::LauncherWindow& launcher, const QDir& folder) {
  Click(&launcher, "Command1");
  Click(&launcher, "Command2");
  QWidget* config = launcher.MainConfigWindowShown();
  QWidget* setting = launcher.SettingWindowShown();
  if (!config || !setting) return false;

  Click(config, "Check_SN");
  Click(config, "Option3");
  Type(config, "Text8", "1000");

  Type(setting, "Text1", "PN-8G-0417");
  Type(setting, "Text2", "8 GB 银色外壳");
  Type(setting, "Text3", "0x1234");
  Type(setting, "Text4", "0x5678");
  Type(setting, "Text5", "ACME");
  Type(setting, "Text6", "Pocket Disk");
  Click(setting, "Option8");
  const char* sizes[] = {"7600", "3800", "1900", "950"};
  for (int i = 0; i < 4; ++i) {
    Type(setting, ("Text" + std::to_string(10 + i)).c_str(), sizes[i]);
  }
  Type(setting, "Text20", "POCKET");
  Click(setting, "Check9");
  Click(setting, "Dir1Choose");
  if (auto* kind = setting->findChild<QComboBox*>("Combo2")) {
    kind->setCurrentIndex(1);
    emit kind->activated(1);
  }
  Click(setting, "Check11");

  bool ok = Grab(&launcher, folder, "cardcfg-launcher.png");
  ok = Grab(config, folder, "cardcfg-main-config.png") && ok;
  ok = Grab(setting, folder, "cardcfg-setting.png") && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QString screenshots = qEnvironmentVariable(kScreenshotVariable);
  zql::cardcfg::EditorHooks hooks = zql::cardcfg::DesktopHooks();
  // The sample's copy folder is chosen without a dialog.
  if (!screenshots.isEmpty()) hooks.folder = [](QWidget*) { return QDir::home().filePath("precopy"); };
  zql::cardcfg::LauncherWindow launcher(hooks);
  launcher.show();
  if (!screenshots.isEmpty()) {
    int status = 0;
    QTimer::singleShot(0, &launcher, [&] {
      status = TakeScreenshots(launcher, QDir(screenshots)) ? 0 : 1;
      app.quit();
    });
    app.exec();
    return status;
  }
  return app.exec();
}
