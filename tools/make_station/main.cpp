// zql_make_station: writes an emulated production station and the production program's files
// for a handler-driven run on it.
//
//   zql_make_station [--disks N] [--seed S] [--latency on|off] [--chip 0xNN] [--bus single|interleaved]
//                    [--wiring hubs|hub|controllers] [--stagger-ms MS] [--produced [--pwtest-key KEY]] FOLDER
//                    (--produced, with an older chip code: disks as the production line leaves them,
//                    locked with the build values' password; --pwtest-key: for the console tester,
//                    with its default password and hint, a volume on each view and KEY's files on
//                    the locked one)
//   zql_make_station --export STATION N IMAGE [N IMAGE ...]   (what a host reads of disk N, for outside tools)
//   zql_make_station --identity STATION N FILE [N FILE ...]   (the INQUIRY vendor and product disk N shows)
//   zql_make_station --import STATION N IMAGE [N IMAGE ...]   (writes what differs from IMAGE to disk N as a host does)
//   zql_make_station --list-chips [--bus single|interleaved]
//                    (the chip codes it makes a station for on that bus, one 0xNN a line)
//   zql_make_station --sorting [--disks N] [--seed S] [--latency on|off] FOLDER
//                    (a station of the flash-sorting tool, its files beside station.ini)
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/text_format.h"
#include "tools/make_station/disk_export.h"
#include "tools/make_station/sorting_station.h"
#include "tools/make_station/station_writer.h"

namespace {

constexpr int kUsageExit = 64;

int Usage(const std::string& why) {
  std::cerr << "zql_make_station: " << why << "\n"
            << "usage: zql_make_station [--disks N] [--seed S] [--latency on|off] [--chip 0xNN]\n"
            << "                        [--bus single|interleaved] [--wiring hubs|hub|controllers]\n"
            << "                        [--stagger-ms MS] [--produced [--pwtest-key KEY]] FOLDER\n"
            << "       zql_make_station --export STATION N IMAGE [N IMAGE ...]\n"
            << "       zql_make_station --identity STATION N FILE [N FILE ...]\n"
            << "       zql_make_station --import STATION N IMAGE [N IMAGE ...]\n"
            << "       zql_make_station --list-chips [--bus single|interleaved]\n"
            << "       zql_make_station --sorting [--disks N] [--seed S] [--latency on|off] FOLDER\n";
  return kUsageExit;
}

bool Number(const std::string& text, unsigned long max, unsigned long* value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoul(text);
  return *value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--export" || std::string(argv[1]) == "--import" ||
                    std::string(argv[1]) == "--identity")) {
    const std::string option = argv[1];
    std::vector<zql::tools::DiskImage> disks;
    for (int i = 3; i + 1 < argc; i += 2) {
      unsigned long n = 0;
      if (!Number(argv[i], zql::tools::kMaxStationDisks, &n) || n == 0) break;
      disks.push_back({static_cast<int>(n), argv[i + 1], {}});
    }
    if (argc < 5 || argc % 2 == 0 || disks.size() != static_cast<size_t>(argc - 3) / 2) {
      return Usage(option + " takes a station folder, then disk numbers from 1 each with an image file");
    }
    const bool done = option == "--export"     ? zql::tools::ExportDisks(argv[2], disks)
                      : option == "--identity" ? zql::tools::IdentifyDisks(argv[2], disks)
                                               : zql::tools::ImportDisks(argv[2], disks);
    for (const zql::tools::DiskImage& d : disks) {
      if (!d.error.empty()) std::cerr << "zql_make_station: " << d.error << "\n";
    }
    return done ? 0 : 1;
  }
  zql::tools::StationPlan plan;
  std::string folder;
  bool listChips = false;
  bool sorting = false;
  bool otherThanSorting = false;  // an option the sorting station does not take
  bool stationOption = false;  // one that only a station to write takes
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list-chips") {
      listChips = true;
      continue;
    }
    if (arg == "--sorting") {
      sorting = true;
      continue;
    }
    if (arg == "--pwtest-key") {
      if (i + 1 >= argc) return Usage("--pwtest-key takes the console tester's Key folder");
      plan.pwtestKeys = std::filesystem::absolute(argv[++i]);
      otherThanSorting = true;
      stationOption = true;
      continue;
    }
    if (arg == "--produced") {
      plan.produced = true;
      otherThanSorting = true;
      stationOption = true;
      continue;
    }
    otherThanSorting = otherThanSorting || (arg.rfind("--", 0) == 0 && arg != "--disks" && arg != "--seed" &&
                                            arg != "--latency");
    stationOption = stationOption || arg != "--bus";  // an option's value is taken with it below
    if (arg.rfind("--", 0) != 0) {
      if (!folder.empty()) return Usage("one folder only");
      folder = arg;
      continue;
    }
    if (i + 1 >= argc) return Usage("missing value after " + arg);
    const std::string value = argv[++i];
    unsigned long n = 0;
    if (arg == "--disks") {
      if (!Number(value, zql::tools::kMaxStationDisks, &n) || n == 0) return Usage("--disks takes 1 to 16");
      plan.disks = static_cast<int>(n);
    } else if (arg == "--seed") {
      if (!Number(value, 0xFFFFFFFFul, &n)) return Usage("--seed takes a number");
      plan.seed = static_cast<uint32_t>(n);
    } else if (arg == "--latency") {
      if (value != "on" && value != "off") return Usage("--latency takes on or off");
      plan.latency = value == "on";
    } else if (arg == "--chip") {
      const bool hex = value.size() == 4 && value.rfind("0x", 0) == 0 &&
                       value.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
      if (!hex) return Usage("--chip takes a chip code as 0xNN");
      plan.chip = std::stoi(value.substr(2), nullptr, 16);
    } else if (arg == "--bus") {
      if (value != "single" && value != "interleaved") return Usage("--bus takes single or interleaved");
      plan.interleaved = value == "interleaved";
    } else if (arg == "--wiring") {
      if (value == "hubs") plan.wiring = zql::tools::Wiring::TwoHubs;
      else if (value == "hub") plan.wiring = zql::tools::Wiring::OneHub;
      else if (value == "controllers") plan.wiring = zql::tools::Wiring::OwnControllers;
      else return Usage("--wiring takes hubs, hub or controllers");
    } else if (arg == "--stagger-ms") {
      if (!Number(value, 60000, &n)) return Usage("--stagger-ms takes 0 to 60000");
      plan.staggerMs = static_cast<uint32_t>(n);
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (listChips) {
    if (stationOption || sorting) return Usage("--list-chips takes no folder and no option but --bus");
    for (int chip : zql::tools::StationChips(plan.interleaved)) {
      std::cout << zql::FormatText("0x%02X", {chip}) << "\n";
    }
    return 0;
  }
  if (folder.empty()) return Usage("no folder given");
  if (plan.produced && !zql::tools::IsOlderChip(plan.chip)) return Usage("--produced takes an older chip code (0x00-0x2F)");
  if (plan.pwtestKeys && !plan.produced) return Usage("--pwtest-key goes with --produced");
  if (plan.pwtestKeys && !std::filesystem::is_directory(*plan.pwtestKeys)) return Usage("--pwtest-key takes a folder");
  if (sorting) {
    if (otherThanSorting || listChips) return Usage("--sorting takes --disks, --seed and --latency only");
    std::string error;
    if (!zql::tools::WriteSortingStation(folder, plan, &error)) {
      std::cerr << "zql_make_station: " << error << "\n";
      return 1;
    }
    const std::filesystem::path root = std::filesystem::absolute(folder);
    std::cout << "sorting station: " << root.string() << "\n"
              << "run: cd " << root.string() << " && ZQL_STATION=" << root.string() << " <sorting tool>\n"
              << "the code files in ISP_CODE are stand-ins for the emulator; production needs the maker's code files\n";
    return 0;
  }

  std::string error;
  if (!zql::tools::WriteStation(folder, plan, &error)) {
    std::cerr << "zql_make_station: " << error << "\n";
    return 1;
  }
  const std::filesystem::path root = std::filesystem::absolute(folder);
  if (zql::tools::IsOlderChip(plan.chip)) {
    std::cout << "station: " << root.string() << "\n"
              << "test tool settings: " << (root / zql::tools::kTestSettingFileName).string() << "\n"
              << "run: cd " << root.string() << " && ZQL_STATION=" << root.string() << " ZQL_Test\n";
    return 0;
  }
  const std::filesystem::path program = root / zql::tools::kProgramFolderName;
  std::cout << "station: " << root.string() << "\n"
            << "program folder: " << program.string() << "\n"
            << "run: cd " << program.string() << " && ZQL_STATION=" << root.string() << " ZQL_MP\n"
            << "handler: zql_handler_peer --link " << (program / zql::tools::kHandlerLineName).string()
            << " --ini " << zql::tools::kRunSettingFileName << "\n";
  return 0;
}
