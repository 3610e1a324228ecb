// ZQL_Test: the older test tool's program. It owns the command sender, the device table and the
// settings, installs the backends (ZQL_STATION names an emulated station) and runs the main
// window until it closes.
//
// Unattended run (documentation, fault campaign): ZQL_SCREENSHOT=<file> starts one run by
// itself and, once it has ended, saves a picture of the window to the file and quits;
// ZQL_RUN_RESULTS=<file> does the same and writes one line per port that ran: its number, its
// result ("pass" or "fail") and the text its box shows (with the log's error line for a
// failure), separated by tabs. Exit status 0 after a run, 1 when no
// run could start.
#include <QApplication>
#include <QLabel>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "backends/install.h"
#include "drive/scsi_sender.h"
#include "mptest/device_layer.h"
#include "mptest/finalize.h"
#include "mptest/test_settings.h"
#include "mptest/ui/test_main_window.h"
#include "platform/clock.h"
#include "settings/build_time_settings.h"
#include "widgets/message_box.h"
#include "widgets/unattended_run.h"

namespace {

namespace mt = zql::mptest;

constexpr const char* kProgramName = "ZQL_Test";

void ErrorBox(const std::string& text) {
  zql::widgets::ShowMessageBox({nullptr, kProgramName, text, zql::widgets::BoxIcon::Error});
}

// A port's box text on one line.
std::string OneLine(QString text) {
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text.simplified().toStdString();
}

// The log's last "Error:" line: why a port failed, where its box only says "ERROR".
std::string ErrorLine(const std::string& log) {
  const size_t at = log.rfind("Error:");
  if (at == std::string::npos) return {};
  return OneLine(QString::fromStdString(log.substr(at, log.find('\n', at) - at)));
}

bool WriteRunResults(const std::filesystem::path& file, mt::TestMainWindow& window) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (size_t p = 0; p < mt::kPortCount; ++p) {
    const mt::TestPortRecord& record = window.Control().Record(p);
    if (record.log->empty()) continue;
    auto* status = qobject_cast<QLabel*>(window.ControlById(mt::dialog102::kFirstStatus + static_cast<int>(p)));
    std::string text = status ? OneLine(status->text()) : std::string();
    if (record.result != 0) {
      const std::string why = ErrorLine(*record.log);
      if (!why.empty()) text += " (" + why + ")";
    }
    out << (p + 1) << '\t' << (record.result == 0 ? "pass" : "fail") << '\t' << text << "\n";
  }
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const zql::widgets::UnattendedRunFiles unattended = zql::widgets::StartProgramWindow(kProgramName);

  std::string message;
  if (!zql::backends::InstallPlatformServices(&message)) {
    ErrorBox(message);
    return 1;
  }
  std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());

  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  mt::TestSettings settings;
  mt::WindowFlags flags;
  // A missing file is said in its box; the run then goes on with an all-zero setting.
  mt::LoadMpSettingFile(folder, settings, flags, [](const std::string& text) { ErrorBox(text); });

  // Every command of the program goes through this sender, on the window's thread and on every
  // port's worker.
  zql::drive::ScsiSender sender;
  mt::DeviceLayer layer(sender);
  mt::TestMainSetup setup;
  setup.settingsFolder = folder;
  setup.settings = &settings;
  setup.flags = flags;
  setup.makerVendorId = zql::settings::GetBuildTimeSettings().MakerVendorId;
  // Workers run only after Start, once the window stands.
  mt::TestMainWindow* shownIn = nullptr;
  setup.finalize = [&layer, &shownIn, folder](mt::WorkerContext& context, uint32_t capacity) {
    // The "key" folder goes onto disks the system names by drive letter; it is written through the
    // disk's own commands (stations run without automount), on the handle the worker holds.
    std::optional<mt::FinalFolderCopy> copy;
    const mt::TestDeviceTable& table = layer.Table();
    if (layer.NtFamily() && table.driveLetterFlag && context.port < mt::kDeviceSlots &&
        !table.driveNames[context.port].empty()) {
      copy = mt::FinalFolderCopy{std::filesystem::path(folder) / "key", table.driveNames[context.port],
                                 [&shownIn](const std::string& text) {
                                   if (shownIn) shownIn->PostWarning(text);
                                 }};
    }
    return mt::FinalizeDevice(context, capacity, zql::platform::GetRandom(), copy ? &*copy : nullptr);
  };

  int status = 0;
  {
    mt::TestMainWindow window(layer, setup);
    shownIn = &window;
    if (unattended.Wanted()) {
      window.SetRunFinishedHook(zql::widgets::EndOfUnattendedRun(
          window, unattended, [&window](const std::filesystem::path& file) { return WriteRunResults(file, window); },
          status));
      zql::widgets::StartUnattendedRun(
          window, 0,
          [&window] {
            window.Control().OnStart();
            return window.Control().Running();
          },
          std::string(kProgramName) + ": no run started: no disk was found", status);
    }
    window.exec();
  }
  return status;
}
