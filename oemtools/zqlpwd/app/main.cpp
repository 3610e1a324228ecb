// zqlpwd: the end user's password utility. Started from a disk it copies itself to a folder of
// the user's own and starts that copy with "/M<name>", so that the disk is free to be locked,
// unlocked and mounted again; the copy (the working instance) finds the password disk, shows its
// tray icon and the password dialog, and stays up when the dialog closes. A later start makes a
// running instance exit first.
//
// ZQL_STATION names an emulated station. ZQL_SCREENSHOT=<file>: the working instance saves a
// picture of its dialog to the file once it stands and exits (status 0 when saved).
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>
#include <fstream>

#include "backends/install.h"
#include "oemtools/zqlpwd/app/password_window.h"
#include "oemtools/zqlpwd/app/tray.h"
#include "oemtools/zqlpwd/launcher.h"
#include "platform/linux/linux_storage.h"
#include "platform/linux/linux_volume_files.h"
#include "platform/os_probe.h"
#include "platform/qt/desktop_shell.h"
#include "platform/qt/local_single_instance.h"
#include "platform/qt/logind_power.h"
#include "platform/qt/udisks.h"
#include "platform/shell.h"
#include "platform/storage.h"
#include "widgets/message_box.h"
#include "zqllib/profile.h"

namespace {

namespace pwd = zql::zqlpwd;
constexpr const char* kProgramName = "zqlpwd";
constexpr const char* kScreenshotVariable = "ZQL_SCREENSHOT";

void Log(const std::string& line) { std::fprintf(stderr, "%s: %s\n", kProgramName, line.c_str()); }

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

int RunLauncher() {
  pwd::LauncherEnv env;
  env.ownPath = QCoreApplication::applicationFilePath().toStdString();
  env.runtimeFolder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation).toStdString();
  env.appDataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
  env.log = Log;
  env.start = [](const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& folder) {
    QStringList list;
    for (const std::string& a : arguments) list << QString::fromStdString(a);
    return QProcess::startDetached(QString::fromStdString(program.string()), list,
                                   QString::fromStdString(folder.string()));
  };
  const pwd::LaunchResult result = pwd::Launch(env);
  return result.started ? 0 : 1;
}

// Where a drive letter's volume is mounted on this machine; empty on a station.
std::string RootOfLetter(char letter) {
  auto* storage = dynamic_cast<zql::platform::LinuxStorage*>(&zql::platform::Storage());
  if (storage == nullptr) return {};
  zql::platform::LinuxVolumeFilesOptions options;
  options.blockOfLetter = [storage](char l) { return storage->BlockNameOfLetter(l); };
  return zql::platform::MountPointOfLetter(options, letter);
}

std::optional<std::vector<uint8_t>> OwnImage() {
  QFile file(QCoreApplication::applicationFilePath());
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kProgramName));
  // The program lives in its tray: closing the dialog does not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  const QString screenshot = qEnvironmentVariable(kScreenshotVariable);

  zql::widgets::BoxPolicy boxes;
  boxes.unattended = !screenshot.isEmpty();
  boxes.programName = kProgramName;
  zql::widgets::SetBoxPolicy(boxes);

  const pwd::CommandLine line = pwd::ParseCommandLine(Arguments(argc, argv));
  for (const std::string& note : line.notes) Log(note);

  zql::platform::LocalSingleInstance instances;
  if (pwd::EndRunningInstance(instances)) Log("the running instance was told to exit");
  if (!line.startName) return RunLauncher();

  zql::zqllib::SetProfile(zql::zqllib::kPasswordToolProfile);
  std::string message;
  if (!zql::backends::InstallPlatformServices(&message, zql::platform::StorageOpenMode::Oem,
                                              {zql::platform::UdisksMount, zql::platform::UdisksUnmount})) {
    Log(message);
    return 1;
  }
  Log(message);
  zql::platform::SetShell(std::make_shared<zql::platform::DesktopShell>(RootOfLetter));
  // On a station the tests play the machine's power notices; here logind tells of sleep and wake.
  if (!zql::backends::InstalledStation()) {
    auto power = std::make_shared<zql::platform::LogindPowerEvents>();
    if (!power->Connected()) Log("the system bus is out of reach: no sleep notices");
    zql::platform::SetPowerEvents(power);
  }

  const pwd::Language language = pwd::LanguageOfLocale(QLocale::system().name().toStdString());
  const pwd::Texts texts(language, pwd::LoadBrand(language, zql::platform::GetBuildValues()));
  pwd::Environment env;
  env.osClass = zql::platform::OemOsClass();
  env.administrator = zql::platform::HasAdminRights(env.osClass, zql::platform::Storage());
  env.startName = *line.startName;
  env.programImage = OwnImage;

  std::unique_ptr<pwd::TrayPort> tray;
  if (pwd::SystemTray::Available()) {
    tray = std::make_unique<pwd::SystemTray>();
  } else {
    // No tray on this desktop: the dialog is the program's only face; it opens at start and when a
    // locked disk is plugged in, and a new start brings it back.
    Log("no system tray: working through the dialog alone");
    tray = std::make_unique<pwd::RecordingTray>();
  }
  pwd::PasswordFrameWindow window(texts, env, *tray);
  int status = 0;
  if (!screenshot.isEmpty()) {
    window.onDialogOpened = [&status, screenshot](pwd::PasswordDialog& dialog) {
      QTimer::singleShot(0, &dialog, [&status, screenshot, &dialog] {
        dialog.adjustSize();
        status = dialog.grab().save(screenshot) ? 0 : 1;
        QApplication::quit();
      });
    };
  }
  std::string error;
  instances.Listen(pwd::kInstanceName, pwd::kInstanceReply,
                   [&window](zql::platform::InstanceRequest request) {
                     if (request != zql::platform::InstanceRequest::Exit) return;
                     window.Frame().OnClose();
                     QApplication::quit();
                   },
                   &error);
  if (!error.empty()) Log(error);
  if (!window.Start()) return 1;
  const int result = app.exec();
  instances.Stop();
  return screenshot.isEmpty() ? result : status;
}
