// ChipGrade_MP_9930: the sorting tool's program. It owns the command sender, the serial counter,
// the statistics and the settings value, installs the backends (ZQL_STATION names an emulated
// station) and runs the main window until it closes. It runs in its program folder, the folder
// current at start.
//
// Unattended run (documentation, fault campaign): ZQL_SCREENSHOT=<file> starts one run of the
// identified ports by itself and, once it has ended, saves a picture of the window to the file and
// quits; ZQL_RUN_RESULTS=<file> does the same and writes one line per port that has a disk: its
// number (from 1), its result code ("-" when its disk was gone before its run could give one) and
// the text its status row shows, separated by tabs. Exit
// status 0 after a run, 1 when no run could start or a file could not be written.
#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "backends/install.h"
#include "drive/scsi_sender.h"
#include "platform/build_values.h"
#include "platform/clock.h"
#include "settings/build_time_settings.h"
#include "settings/serial_counter.h"
#include "sorter/app/run_control.h"
#include "sorter/engine_frame.h"
#include "sorter/on_card_sorting.h"
#include "sorter/serial_number.h"
#include "sorter/ui/sorting_main_window.h"
#include "widgets/message_box.h"
#include "widgets/unattended_run.h"

namespace {

namespace so = zql::sorter;

constexpr const char* kProgramName = "ChipGrade_MP_9930";
// Long enough for the first scan (550 ms after start) to have identified every disk.
constexpr int kUnattendedStartMs = 1500;

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

bool WriteRunResults(const std::filesystem::path& file, so::SortingMainWindow& window) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (int p = 0; p < so::kSortingPorts; ++p) {
    const so::SortingPortRecord& record = window.Control().Record(p);
    if (record.handle == so::kNoPortDisk && window.Control().Log(p).empty()) continue;
    const std::string text = window.StatusList(p)->At(p % so::dialog155::kPortsPerList).text;
    // A worker that found its disk gone leaves the result as it was: that port has no result, and
    // a 0 there would read as a pass.
    const bool lost = record.handle == so::kNoPortDisk && record.result == 0;
    out << (p + 1) << '\t' << (lost ? std::string("-") : std::to_string(record.result)) << '\t' << OneLine(text)
        << "\n";
  }
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const zql::widgets::UnattendedRunFiles unattended = zql::widgets::StartProgramWindow(kProgramName);

  std::string message;
  if (!zql::backends::InstallPlatformServices(&message)) {
    zql::widgets::ShowMessageBox({nullptr, kProgramName, message, zql::widgets::BoxIcon::Error});
    return 1;
  }
  std::fprintf(stderr, "%s: %s\n", kProgramName, message.c_str());
  // Port alignment has something to clean in a station run: what the station's disks left.
  zql::backends::InstallStationRegistry(zql::settings::GetBuildTimeSettings().MakerVendorId);

  std::error_code ec;
  so::SortingFiles files;
  files.programFolder = std::filesystem::current_path(ec);
  const zql::platform::BuildValues& values = zql::platform::GetBuildValues();

  // What the program keeps for the whole run: the settings, the serial counter behind the
  // counted serial formats, the random source of the others, the statistics file.
  so::SortingSettings settings;
  zql::settings::SerialCounterCore counter;
  counter.SetStore({files.SettingFile(), so::kCurrentSection, so::kCurrentSnKey});
  so::SerialRandom serialRandom(zql::platform::GetRandom());
  so::StatisticsStore statistics(files.StatisticsFile());
  zql::drive::ScsiSender sender;

  so::SortingMainSetup setup;
  setup.files = files;
  setup.build = zql::settings::GetBuildTimeSettings();
  setup.settings = &settings;
  setup.statistics = &statistics;
  setup.customer = values.GetString("SortingWindow", "Customer", "Brevix");
  setup.makeFormat = [&counter, &serialRandom, &statistics, files](const so::SortingSettings& s, bool debug) {
    so::FormatSettings base = so::FormatSettingsFrom(s);
    base.version = so::kSortingVersion;
    base.takeSerial = [&counter, &serialRandom, &s] {
      so::SortingSerialRequest request;
      request.format = s.current.SNFormat;
      request.step = s.file.mp.SN_INC;
      request.loaded = static_cast<uint32_t>(s.current.CurrentSN);
      request.prefix = s.current.SNPrefix;
      request.fixed = s.current.FixedSN;
      return so::TakeSortingSerial(counter, request, zql::platform::GetClock().Now(), serialRandom);
    };
    base.sorting = so::SortingRunSettingsFrom(s.current, s.file.preFormat.ID0Mode, files, &statistics);
    base.sorting.debugLog = debug;
    return so::MakeEngineFormat(s, std::move(base));
  };
  // Setup's configuration dialog and the port alignment are the window's own (setup.configure and
  // setup.alignPorts left empty).
  setup.ctrlHeld = [] { return (QApplication::queryKeyboardModifiers() & Qt::ControlModifier) != 0; };

  int status = 0;
  {
    so::SortingMainWindow window(sender, setup);
    window.SetLogoAddress(values.GetString("SortingWindow", "LogoAddress"));
    if (unattended.Wanted()) {
      window.SetRunFinishedHook(zql::widgets::EndOfUnattendedRun(
          window, unattended, [&window](const std::filesystem::path& file) { return WriteRunResults(file, window); },
          status));
      zql::widgets::StartUnattendedRun(
          window, kUnattendedStartMs, [&window] { return window.Control().OnStart() != 0; },
          std::string(kProgramName) + ": no run started", status);
    }
    window.show();
    window.exec();
  }
  return status;
}
