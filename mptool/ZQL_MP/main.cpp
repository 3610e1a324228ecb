// ZQL_MP: start-up (command line, configuration, setting chooser), then the main window.
//
// ZQL_SCREENSHOT=<file> (for the documentation): the program starts one run by itself, saves a
// picture of the window to the file once the run has ended, and quits.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "backends/install.h"
#include "drive/scsi_sender.h"
#include "mptool/app/startup.h"
#include "mptool/handler_link.h"
#include "mptool/port/final_check.h"
#include "mptool/port/port_worker.h"
#include "mptool/app/program_settings.h"
#include "mptool/ui/dialogs/about_dialog.h"
#include "mptool/ui/dialogs/report_dialog.h"
#include "mptool/ui/dialogs/test_usb_dialog.h"
#include "mptool/ui/main_dialog.h"
#include "mptool/ui/message_box.h"
#include "mptool/ui/selection/config_dialog.h"
#include "mptool/ui/selection/handler_dialog.h"
#include "mptool/ui/selection/ini_select_dialog.h"
#include "mptool/ui/selection/krx_select_dialog.h"
#include "mptool/ui/selection/zql_select_dialog.h"
#include "platform/linux/serial_linux.h"
#include "platform/serial_port.h"
#include "platform/text_format.h"
#include "widgets/unattended_run.h"

namespace {

constexpr int kScreenshotPollMs = 100;

// The program's command line as one text, the form the bracketed paths are read from.
std::string CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i) line += ' ';
    line += argv[i];
  }
  return line;
}

zql::mptool::SelectionStart ToSelectionStart(const zql::mptool::ChooserStart& c) {
  zql::mptool::SelectionStart s;
  s.programFolder = c.programFolder;
  s.configFile = c.configFile;
  s.settingMode = c.settingMode;
  s.enableMouseSelect = c.enableMouseSelect;
  return s;
}

// The handler's Start, Stop and Quit go to the main window (on the window thread).
class WindowRunControl : public zql::mptool::HandlerRunControl {
 public:
  explicit WindowRunControl(zql::mptool::MainDialog& dialog) : dialog_(dialog) {}
  void StartRun() override { dialog_.OnStart(); }
  void StopRun() override { dialog_.OnStop(); }
  void Quit() override { dialog_.PostQuit(); }

 private:
  zql::mptool::MainDialog& dialog_;
};

// Who will be at the station, known before start-up runs: a box shown at start (a station that
// cannot be used) must already know whether anybody will answer it.
zql::mptool::MessageBoxPolicy BoxPolicyOfConfiguration(const std::string& commandLine,
                                                        const std::filesystem::path& programFolder) {
  namespace mp = zql::mptool;
  const mp::BracketedPaths named = mp::ParseBracketedPaths(commandLine);
  const std::filesystem::path configFile =
      named.named ? std::filesystem::path(named.configFile) : programFolder / mp::kConfigFileName;
  const mp::StationConfig config = mp::ReadStationConfig(configFile, programFolder);
  mp::MessageBoxPolicy policy;
  policy.handlerMode =
      !named.named && mp::SettingModeStart(config.Setting_Mode).dialog == mp::SelectionDialogKind::HandlerLink;
  policy.logFolder = config.logFolder;
  return policy;
}

void ErrorBox(const std::string& text) {
  zql::mptool::ShowMessageBox({nullptr, "ZQL_MP", text, zql::mptool::BoxIcon::Error});
}

// Starts one run, then saves the window once the run has ended and closes it.
void ArmScreenshot(zql::mptool::MainDialog& dialog, const QString& file) {
  QTimer::singleShot(0, &dialog, [&dialog] { dialog.OnStart(); });
  auto* poll = new QTimer(&dialog);
  QObject::connect(poll, &QTimer::timeout, &dialog, [&dialog, poll, file] {
    if (!dialog.Controller().RunHappened() || dialog.Controller().Running()) return;
    poll->stop();
    dialog.grab().save(file);
    dialog.reject();
  });
  poll->start(kScreenshotPollMs);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  namespace mp = zql::mptool;

  std::error_code ec;
  const std::filesystem::path programFolder = std::filesystem::current_path(ec);
  const std::string commandLine = CommandLine(argc, argv);
  // The handler's line, mask and batch texts, for as long as the program runs.
  mp::HandlerConnection handlerConnection;
  mp::MessageBoxPolicy boxPolicy = BoxPolicyOfConfiguration(commandLine, programFolder);
  boxPolicy.handlerLine = &handlerConnection.line;
  mp::SetMessageBoxPolicy(boxPolicy);

  std::string message;
  if (!zql::backends::InstallPlatformServices(&message)) {
    // A relative station folder is taken from the program folder, where a station starts the
    // program, not from wherever the command was typed.
    const char* station = std::getenv(zql::backends::kStationVariable);
    if (station && std::filesystem::path(station).is_relative()) {
      message += zql::FormatText(" (%s is taken from the program folder %s)",
                                 {zql::backends::kStationVariable, programFolder.string()});
    }
    ErrorBox(message);
    return 1;
  }
  // What serves the program (the station, or the disks found on this machine) goes to the log; a
  // disk that cannot be opened is named again by the window, with the remedy.
  std::fprintf(stderr, "ZQL_MP: %s\n", message.c_str());

  // Every device command of the program goes through this sender, on the window's thread and
  // on every port worker's.
  zql::drive::ScsiSender sender;

  // The handler's line outlives its dialog: it serves the main window's runs too.
  mp::HandlerSession handler(handlerConnection);
  mp::SelectionDialogs dialogs;
  dialogs.settingRecord = [](const mp::ChooserStart& c) { return mp::RunZqlSelectDialog(nullptr, ToSelectionStart(c)); };
  dialogs.packedSetting = [](const mp::ChooserStart& c) { return mp::RunKrxSelectDialog(nullptr, ToSelectionStart(c)); };
  dialogs.settingFileList = [](const mp::ChooserStart& c) {
    return mp::RunIniSelectDialog(nullptr, ToSelectionStart(c));
  };
  dialogs.handlerLink = [&handler](const mp::ChooserStart& c) {
    // The handler's line is a real serial device (or a pseudo-terminal) also on an emulated
    // station; the configuration maps "COMn" to its device path.
    zql::platform::SetSerial(std::make_shared<zql::platform::LinuxSerial>(c.configFile));
    return mp::RunHandlerDialog(nullptr, ToSelectionStart(c), handler);
  };
  mp::StartupResult startup = mp::RunStartup(commandLine, programFolder, dialogs);
  if (!startup.proceed) {
    if (!startup.failure.empty()) ErrorBox(startup.failure);
    return 0;
  }

  mp::MainDialogOptions options;
  options.startup = startup;
  options.commandLine = commandLine;
  options.handler = &handlerConnection;
  options.workers.produce = [](mp::PortRecord& rec) { mp::PortWorker(rec); };
  options.workers.checkOnly = [](mp::PortRecord& rec) { mp::CheckOnlyWorker(rec); };
  options.hooks.about = [](QWidget* parent) { mp::ShowAboutDialog(parent); };
  options.hooks.configure = [configFile = startup.files.configFile](QWidget* parent) {
    // The dialog edits a copy of the format options, which replaces them after OK.
    zql::settings::PreFormatOptions formatOptions = mp::CopyPreFormatOptions();
    if (!mp::RunConfigDialog(parent, mp::EditSettings(), formatOptions, configFile)) return false;
    mp::ReplacePreFormatOptions(formatOptions);
    return true;
  };

  {
    mp::MainDialog* window = nullptr;
    options.hooks.testUsb = [&window](QWidget* parent) {
      if (!window) return;
      mp::DiskTableLamps lamps(window->Controller().Disks());
      mp::RunTestUsbDialog(parent, lamps, window->Controller().Ports());
    };
    options.hooks.report = [&window](QWidget* parent) {
      if (!window) return;
      const auto& logs = window->Controller().Ports().logs;
      mp::ShowReportDialog(parent, window->Controller().StartTimeText(), std::span<const std::string>(logs),
                           window->Controller().EndTimeText());
    };
    mp::MainDialog dialog(options, sender);
    window = &dialog;
    handler.SetRunControl(std::make_shared<WindowRunControl>(dialog));
    const QString screenshot = qEnvironmentVariable(zql::widgets::kScreenshotVariable);
    if (!screenshot.isEmpty()) ArmScreenshot(dialog, screenshot);
    dialog.exec();
    handler.SetRunControl(nullptr);
  }
  handler.CloseLine();
  return 0;
}
