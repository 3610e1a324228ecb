#include "tools/make_station/station_writer.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <system_error>

#include "platform/text_format.h"

namespace zql::tools {

namespace fs = std::filesystem;

namespace {

// Hub 1 on root port 1 holds boxes 1-4; hub 2 on root port 2 runs on into boxes 5-16.
constexpr int kHub1Ports = 4;
constexpr int kHub2Ports = 12;
// The tester's identity: a locally administered address.
constexpr const char* kStationMac = "02:00:5E:10:20:3F";

// A number below `bound` from the station's own generator. std::mt19937's sequence is fixed
// by the standard, so one seed writes the same station everywhere.
uint32_t Below(std::mt19937& gen, uint32_t bound) { return static_cast<uint32_t>(gen() % bound); }

// `count` distinct blocks from 1 to the last; block 0 is good on every part the makers ship.
std::vector<uint32_t> PickBlocks(std::mt19937& gen, uint32_t count) {
  std::vector<uint32_t> blocks(kDiskBlocks - 1);
  std::iota(blocks.begin(), blocks.end(), 1u);
  for (uint32_t i = 0; i < count; ++i) std::swap(blocks[i], blocks[i + Below(gen, static_cast<uint32_t>(blocks.size()) - i)]);
  blocks.resize(count);
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

std::string Crlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool WriteText(const fs::path& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (out) return true;
  if (error) *error = "cannot write " + path.string();
  return false;
}

}  // namespace

bool StationChipKnown(int chip, bool interleaved) {
  struct Range {
    int first, last;
    bool twin;  // also on a byte-interleaved bus
  };
  static constexpr Range kKnown[] = {{0x32, 0x33, false}, {0x60, 0x62, false}, {0x70, 0x70, false}, {0x71, 0x72, true}, {0x74, 0x78, true},
                                     {0x81, 0x88, true},  {0x8A, 0x8A, true}, {0x90, 0x95, true}};
  for (const Range& r : kKnown) {
    if (chip >= r.first && chip <= r.last) return !interleaved || r.twin;
  }
  return false;
}

int TooManyBadDisk(int disks) { return disks >= 3 ? disks / 3 + 1 : 0; }
int WriteProtectDisk(int disks) { return disks >= 3 ? 2 * disks / 3 + 1 : 0; }

std::vector<PlannedDisk> PlanDisks(const StationPlan& plan) {
  std::mt19937 gen(plan.seed);
  std::vector<PlannedDisk> disks;
  for (int n = 1; n <= plan.disks; ++n) {
    PlannedDisk d;
    d.number = n;
    switch (plan.wiring) {
      case Wiring::TwoHubs:
        d.hubPort = n <= kHub1Ports ? FormatText("1-1.%d", {n}) : FormatText("1-2.%d", {n - kHub1Ports});
        break;
      case Wiring::OneHub: d.hubPort = FormatText("1-1.%d", {n}); break;
      case Wiring::OwnControllers: d.hubPort = FormatText("%d-1", {n}); break;
    }
    const uint32_t count = n == TooManyBadDisk(plan.disks)
                               ? kTooManyBadBlocks
                               : kFewBadBlocksMin + Below(gen, kFewBadBlocksMax - kFewBadBlocksMin + 1);
    d.badBlocks = PickBlocks(gen, count);
    d.writeProtect = n == WriteProtectDisk(plan.disks);
    disks.push_back(std::move(d));
  }
  return disks;
}

std::string StationIniText(const StationPlan& plan) {
  std::string ini = "; An emulated production station: disk n sits at hub port n (boxes 1-16).\n";
  ini += FormatText("[station]\nseed = %u\nlatency = %s\n", {plan.seed, plan.latency ? "on" : "off"});
  ini += FormatText("mac = %s\n", {kStationMac});
  if (plan.wiring == Wiring::TwoHubs) {
    ini += FormatText("\n[hub1]\nport = 1-1\nports = %d\n", {kHub1Ports});
    ini += FormatText("\n[hub2]\nport = 1-2\nports = %d\n", {kHub2Ports});
  } else if (plan.wiring == Wiring::OneHub) {
    ini += FormatText("\n[hub1]\nport = 1-1\nports = %d\n", {kMaxStationDisks});
  }
  for (const PlannedDisk& d : PlanDisks(plan)) {
    ini += FormatText("\n[disk%d]\n", {d.number});
    if (d.number == TooManyBadDisk(plan.disks)) ini += "; too many bad blocks: its format fails\n";
    if (d.writeProtect) ini += "; write-protect switch on\n";
    ini += FormatText("chip = 0x%02X\nflash_id = %s\n", {plan.chip, kDiskFlashId});
    ini += plan.interleaved ? "ces = 2\nbus = interleaved\n" : "ces = 1\nbus = single\n";
    ini += FormatText("blocks = %u\npages = %u\npage_size = %u\n", {kDiskBlocks, kDiskPages, kDiskPageSize});
    ini += "bad_blocks = ";
    for (size_t i = 0; i < d.badBlocks.size(); ++i) ini += FormatText(i ? ", 0:%u" : "0:%u", {d.badBlocks[i]});
    ini += FormatText("\nwrite_protect = %d\nhub_port = %s\n", {d.writeProtect ? 1 : 0, d.hubPort});
  }
  return ini;
}

std::string ConfigFileText(int disks, const fs::path& handlerLine, std::optional<uint32_t> staggerMs) {
  std::string text =
      "; The production program's configuration for a handler-driven run.\n"
      "[INI]\n"
      "Setting_Mode=7\n";
  text += FormatText("Path=%s\nLog_Path=%s\n", {kSettingFolderName, kLogFolderName});
  text +=
      "\n[ARCHAISM]\n"
      "UseSensorKit=0\n";
  if (staggerMs) text += FormatText("DelayBeforeFlashFormat=%u\n", {*staggerMs});
  text += "\n[OPERATOR]\n";
  text += FormatText("DUTs=%d\n", {disks});
  text +=
      "EnableUSBPortAlignment=1\n"
      "LogHandler=1\n"
      "SummaryReport=1\n"
      "SOUND_ENABLE=0\n"
      "\n; The handler's line: the handler peer links its pseudo-terminal here.\n"
      "[Handler]\n";
  text += FormatText("%s=%s\n", {kHandlerLineName, handlerLine.string()});
  return Crlf(text);
}

std::string SettingFileText() {
  return Crlf(
      "; One FAT volume per disk, nothing else: the plain production of the emulated station.\n"
      "[OEM]\n"
      "PN=EMU-STATION\n"
      "Note=emulated station run\n"
      "VID=0x1234\n"
      "PID=0x5678\n"
      "VENDOR_NAME=\"ZQL\"\n"
      "PRODUCT_NAME=\"Flash Disk\"\n"
      "FAT32=0\n"
      "DOS_Volume=STATION\n"
      "\n[FEATURE_SETTING]\n"
      "ID25=1\n"
      "\n[CopyTest]\n"
      "CopyTestPercent=0\n"
      "CopyTestMBytes=0\n"
      "\n[SECURE]\n"
      "SecureEnable=0\n");
}

bool WriteStation(const fs::path& folder, const StationPlan& plan, std::string* error) {
  if (plan.disks < 1 || plan.disks > kMaxStationDisks) {
    if (error) *error = FormatText("a station holds 1 to %d disks", {kMaxStationDisks});
    return false;
  }
  if (!StationChipKnown(plan.chip, plan.interleaved)) {
    if (error) {
      *error = FormatText("no format of chip code 0x%02X on a %s bus", {plan.chip, plan.interleaved ? "byte-interleaved" : "single"});
    }
    return false;
  }
  std::error_code ec;
  if (fs::exists(folder / "station.ini", ec)) {
    if (error) *error = (folder / "station.ini").string() + " exists: choose an empty folder";
    return false;
  }
  const fs::path program = folder / kProgramFolderName;
  fs::create_directories(program / kSettingFolderName, ec);
  if (!ec) fs::create_directories(program / kLogFolderName, ec);
  if (ec) {
    if (error) *error = program.string() + ": " + ec.message();
    return false;
  }
  const fs::path line = fs::absolute(program / kHandlerLineName, ec);
  return WriteText(folder / "station.ini", StationIniText(plan), error) &&
         WriteText(program / "CFG1.INI", ConfigFileText(plan.disks, line, plan.staggerMs), error) &&
         WriteText(program / kSettingFolderName / kRunSettingFileName, SettingFileText(), error);
}

}  // namespace zql::tools
