// DiskMend: the repair tool of the older family's firmware-5 disks. It opens the older device
// library in its repair profile, installs the backends (ZQL_STATION names an emulated station),
// the desktop's shell and the single-instance service, and runs dialog 102 until it closes. A
// second start brings the running one to the front and ends.
//
// Unattended run (documentation): ZQL_SCREENSHOT=<file> starts one quick format by itself and,
// once it has ended, saves a picture of the dialog to the file and quits (status 0 when the
// format and the configuration succeeded).
#include <QApplication>
#include <QLocale>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>

#include "backends/install.h"
#include "oemtools/diskmend/app/format_window.h"
#include "oemtools/diskmend/mend_strings.h"
#include "platform/build_values.h"
#include "platform/device_events.h"
#include "platform/driver_services.h"
#include "platform/os_probe.h"
#include "platform/qt/desktop_shell.h"
#include "platform/qt/local_single_instance.h"
#include "platform/qt/udisks.h"
#include "platform/shell.h"
#include "widgets/message_box.h"
#include "zqllib/profile.h"

namespace {

constexpr const char* kProgramName = "DiskMend";
constexpr const char* kScreenshotVariable = "ZQL_SCREENSHOT";
// The running instance's answer to a later start: "DM10".
constexpr uint32_t kInstanceReply = 0x444D3130;

int LanguageOfLocale() {
  const QLocale locale;
  if (locale.language() == QLocale::Chinese) {
    return locale.script() == QLocale::TraditionalChineseScript || locale.territory() == QLocale::Taiwan ||
                   locale.territory() == QLocale::HongKong
               ? zql::diskmend::language::kTraditionalChinese
               : zql::diskmend::language::kSimplifiedChinese;
  }
  return locale.language() == QLocale::Japanese ? zql::diskmend::language::kJapanese
                                                : zql::diskmend::language::kEnglish;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kProgramName));
  const QString screenshot = qEnvironmentVariable(kScreenshotVariable);

  zql::widgets::BoxPolicy boxes;
  boxes.unattended = !screenshot.isEmpty();
  if (boxes.unattended) boxes.timeoutMs = 1000;  // the picture waits for no reader
  boxes.programName = kProgramName;
  zql::widgets::SetBoxPolicy(boxes);

  // A running instance comes to the front; this one ends.
  auto instance = std::make_shared<zql::platform::LocalSingleInstance>();
  if (instance->Ask(kProgramName, zql::platform::InstanceRequest::Query) == kInstanceReply) {
    instance->Ask(kProgramName, zql::platform::InstanceRequest::Front);
    return 0;
  }

  zql::backends::DesktopMounts mounts;
  mounts.mount = zql::platform::UdisksMount;
  mounts.unmount = zql::platform::UdisksUnmount;
  std::string message;
  if (!zql::backends::InstallPlatformServices(&message, zql::platform::StorageOpenMode::Oem, mounts)) {
    zql::widgets::ShowMessageBox({nullptr, kProgramName, message, zql::widgets::BoxIcon::Error});
    return 1;
  }
  std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());
  zql::platform::SetShell(std::make_shared<zql::platform::DesktopShell>());
  zql::zqllib::SetProfile(zql::zqllib::kDiskMendProfile);

  zql::diskmend::BuildConfiguration build;
  zql::diskmend::LoadBuildConfiguration(zql::platform::GetBuildValues(), build);
  zql::diskmend::DialogEnvironment env;
  env.programFolder = QCoreApplication::applicationDirPath().toStdString();
  std::error_code ec;
  env.currentFolder = std::filesystem::current_path(ec);
  env.windowsFolder = zql::platform::Drivers().WindowsFolder();
  env.osClass = zql::platform::OemOsClass();
  if (env.osClass == 0) env.osClass = zql::platform::os_class::kXpOrLater;
  env.language = LanguageOfLocale();

  int status = 0;
  zql::diskmend::FormatWindow window(env, build);
  std::string error;
  instance->Listen(kProgramName, kInstanceReply,
                   [&window](zql::platform::InstanceRequest request) {
                     if (request == zql::platform::InstanceRequest::Front) {
                       window.raise();
                       window.activateWindow();
                     } else if (request == zql::platform::InstanceRequest::Exit) {
                       window.reject();
                     }
                   },
                   &error);
  if (!window.Init()) return 1;
  // the system's removals reach the window on its own thread
  const auto listener = zql::platform::DeviceEvents().Subscribe([&window](const zql::platform::DeviceEvent& event) {
    if (event.kind != zql::platform::DeviceEventKind::RemoveComplete) return;
    const uint32_t mask = event.driveMask;
    QMetaObject::invokeMethod(&window, [&window, mask] { window.OnVolumeRemoval(mask); }, Qt::QueuedConnection);
  });
  if (!screenshot.isEmpty()) {
    window.SetRunEndedHook([&window, &status, screenshot] {
      status = window.Model().LastResult() == 0 ? 0 : 1;
      if (!window.grab().save(screenshot)) status = 1;
      QTimer::singleShot(0, &window, [&window] { window.reject(); });
    });
    QTimer::singleShot(0, &window, [&window, &status] {
      window.OnStart();
      if (!window.Model().Running()) {
        std::fprintf(stderr, "%s: the format did not start\n", kProgramName);
        status = 1;
        window.reject();
      }
    });
  }
  window.exec();
  zql::platform::DeviceEvents().Unsubscribe(listener);
  instance->Stop();
  return status;
}
