/*
 * Makes up a whole sorting station from a plan and a few fixed tables, then writes it to a folder.
 * The text and code builders touch no files; WriteSortingStation checks the plan and the folder,
 * then stores what they return. The part table feeds both station.ini and the flash list, so the
 * ids the disks carry are ones the list names. The code-file table likewise feeds both the setting
 * file and the ISP_CODE folder. Random choices come from the plan's seed alone, so one plan gives
 * the same station again.
 */
#include "tools/make_station/sorting_station.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>

#include "flashsim/stand_in_code.h"
#include "platform/text_format.h"

namespace zql::tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSortingSettingFile = "MP9930.INI";
constexpr const char* kSortingFlashList = "FlashList9930.INI";
constexpr const char* kSortingCodeFolder = "ISP_CODE";
constexpr const char* kSortingProgramFile = "SORTINGISP.BIN";
constexpr size_t kRamCodeBytes = 4096;
// The RAM code, then the pieces a format copies into its system block's code pages (four for the
// CM classes, three for the others).
constexpr size_t kMpCodePieces = 5;
// Both bounds are inclusive.
constexpr uint32_t kSortingBadMin = 2;
constexpr uint32_t kSortingBadMax = 6;
constexpr int kSortingHub1Ports = 4;
constexpr int kSortingHub2Ports = 12;
// The disk whose sorting program finds weak pages: the second of the row.
constexpr int kWeakPagesDisk = 2;

// The engine classes' MP code files ([ISP_CODE] key, file, the controller-code name the
// stand-in's tag carries).
struct MpCodeFile {
  const char* key;
  const char* file;
  const char* codeName;
};
// An entry added here appears both as a line of [ISP_CODE] and as a file in the folder.
constexpr MpCodeFile kMpCodeFiles[] = {
    {"CodeD2", "MP_D2.BIN", "D2"},       {"CodeD2CM", "MP_D2CM.BIN", "D2CM"},
    {"Code4K", "MP_4K.BIN", "K4"},       {"Code4KCM", "MP_4KCM.BIN", "K4CM"},
    {"Code56D3CM", "MP_56D3CM.BIN", "T56D3CM"},
};

// Expects bare line feeds: text that already has CR LF would get a second CR.
std::string SortingCrlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Binary mode keeps the bytes and line ends as given. The stream is closed before it is tested, so
// a failure in the last flush is caught too.
bool WriteBytes(const fs::path& path, const std::string& bytes, std::string* error) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (out) return true;
  if (error) *error = "cannot write " + path.string();
  return false;
}

}  // namespace

// The table is built once and lives until exit, so references into it stay valid.
const std::vector<SortingPart>& SortingParts() {
  // Parts the tool identifies as the station has them: device codes its chip-size table knows (an
  // unknown one identifies as no flash), and 4th and 6th id bytes that give the station's page and
  // block sizes (the system area a format writes must match the flash's geometry). A two-plane part
  // of 4 KB pages (type 4) and one of 8 KB pages (type 2): the engine families the tool formats with.
  static const std::vector<SortingPart> kParts = {
      {"EMU 4K 128P", "2C D7 04 76 89", "2CD7047689", 4, 128, 4096},
      {"EMU 8K 128P", "EC DE D5 7A 58 44", "ECDED57A5844", 2, 128, 8192},
  };
  return kParts;
}

// The parts take turns along the row: disk 1 gets the first, disk 2 the second, disk 3 the first
// again. `disk` must be at least 1.
const SortingPart& SortingPartOf(int disk) {
  const auto& parts = SortingParts();
  return parts[static_cast<size_t>(disk - 1) % parts.size()];
}

// "0:5:3" is page 3 of block 5 on CE 0. A station of one disk has no weak pages.
std::vector<std::string> SortingWeakPages(int disk) {
  if (disk != kWeakPagesDisk) return {};
  return {"0:5:3", "0:9:0"};
}

std::string SortingStationIniText(const StationPlan& plan) {
  // One generator serves all disks in order, so adding disks leaves the bad blocks of the earlier
  // ones as they were.
  std::mt19937 gen(plan.seed);
  std::string ini = "; An emulated station of the flash-sorting tool: disk n sits at hub port n.\n";
  ini += FormatText("[station]\nseed = %u\nlatency = %s\n", {plan.seed, plan.latency ? "on" : "off"});
  ini += FormatText("\n[hub1]\nport = 1-1\nports = %d\n", {kSortingHub1Ports});
  ini += FormatText("\n[hub2]\nport = 1-2\nports = %d\n", {kSortingHub2Ports});
  for (int n = 1; n <= plan.disks; ++n) {
    const SortingPart& part = SortingPartOf(n);
    ini += FormatText("\n[disk%d]\nchip = 0x%02X\nflash_id = %s\nces = 1\n", {n, kSortingChipCode, part.flashId});
    ini += FormatText("blocks = %u\npages = %u\npage_size = %u\n", {kSortingDiskBlocks, part.pages, part.pageSize});
    // a few factory-bad blocks, never block 0
    const uint32_t count = kSortingBadMin + static_cast<uint32_t>(gen() % (kSortingBadMax - kSortingBadMin + 1));
    std::vector<uint32_t> bad;
    // A block drawn twice is dropped and drawn again, so the list reaches exactly `count` distinct
    // blocks. It ends quickly, with at most 6 wanted out of 2047.
    while (bad.size() < count) {
      // The remainder runs from 0 to 2046, and adding 1 makes it 1 to 2047: a draw of 4094 gives
      // block 1.
      const uint32_t b = 1 + static_cast<uint32_t>(gen() % (kSortingDiskBlocks - 1));
      if (std::find(bad.begin(), bad.end(), b) == bad.end()) bad.push_back(b);
    }
    std::sort(bad.begin(), bad.end());
    ini += "bad_blocks = ";
    for (size_t i = 0; i < bad.size(); ++i) ini += FormatText(i ? ", 0:%u" : "0:%u", {bad[i]});
    ini += "\n";
    // The key is left out altogether for a disk without weak pages.
    if (const auto weak = SortingWeakPages(n); !weak.empty()) {
      ini += "weak_pages = ";
      for (size_t i = 0; i < weak.size(); ++i) ini += (i ? ", " : "") + weak[i];
      ini += "\n";
    }
    // Disk 4 sits at 1-1.4, disk 5 at 1-2.1 and disk 16 at 1-2.12.
    const std::string port = n <= kSortingHub1Ports ? FormatText("1-1.%d", {n}) : FormatText("1-2.%d", {n - kSortingHub1Ports});
    ini += FormatText("hub_port = %s\n", {port});
  }
  return ini;
}

std::string SortingSettingFileText() {
  std::string text =
      "; The flash-sorting tool's setting file for an emulated station.\n"
      "[OEM]\n"
      "VID=0x1234\n"
      "PID=0x5678\n"
      "VENDOR_NAME=\"ZQL\"\n"
      "PRODUCT_NAME=\"Flash Disk\"\n"
      "FAT32=0\n"
      "\n[SECURE]\n"
      "SecureEnable=0\n"
      "\n[CurrentSetting]\n"
      "; the letters of the station's other drives (C:), so that the first start finds them as last\n"
      "LogicalDrives=4\n"
      "FlashIndex=0\n"
      "FlashTypeIndex=2\n"
      "SortingMethodIndex=1\n"
      "SortingPatternNumber=1\n"
      "SortingECCIndex=10\n"
      "2PlaneMode=1\n"
      "UseOldTable=1\n"
      "EnableSN=1\n"
      "; a share of the flash, as a production line sets it: the largest disk the flash gives leaves the\n"
      "; engines no room for a bad block beyond their reserve\n"
      "DiskSizeMode=3\n"
      "AutoDiskSize-1=90\n"
      "AutoDiskSize-2=80\n"
      "AutoDiskSize-3=70\n"
      "\n; The RAM code of each engine class and the sorting program are in ISP_CODE: stand-ins that\n"
      "; only the emulator runs.\n"
      "[ISP_CODE]\n";
  // These lines belong to [ISP_CODE], so that section must stay the last of the fixed text.
  for (const MpCodeFile& f : kMpCodeFiles) text += FormatText("%s=%s\n", {f.key, f.file});
  return SortingCrlf(text);
}

std::string SortingFlashListText() {
  std::string text;
  for (const SortingPart& p : SortingParts()) {
    // Two hex digits make one byte: "2CD7047689" counts 5, "ECDED57A5844" counts 6. The first
    // part's line reads "EMU 4K 128P,1,5,2CD7047689,D4,MP000,1,0,2048,0,0".
    const size_t idBytes = std::string_view(p.listId).size() / 2;
    text += FormatText("%s,1,%u,%s,D%d,MP000,1,0,%u,0,0\n", {p.name, idBytes, p.listId, p.type, kSortingDiskBlocks});
  }
  return SortingCrlf(text);
}

std::vector<SortingCodeFile> SortingCodeFiles() {
  std::vector<SortingCodeFile> files;
  for (const MpCodeFile& f : kMpCodeFiles) {
    files.push_back(
        {f.file, flashsim::MakeStandInCodeFile({flashsim::StandInProgram::MpCode, f.codeName}, kMpCodePieces, kRamCodeBytes)});
  }
  // The sorting program is a single image, not a file of several pieces like the MP code.
  files.push_back({kSortingProgramFile, flashsim::MakeStandInImage({flashsim::StandInProgram::Sorting, ""}, kRamCodeBytes)});
  return files;
}

bool WriteSortingStation(const fs::path& folder, const StationPlan& plan, std::string* error) {
  if (plan.disks < 1 || plan.disks > kMaxStationDisks) {
    if (error) *error = FormatText("a station holds 1 to %d disks", {kMaxStationDisks});
    return false;
  }
  std::error_code ec;
  // Checked before anything is created, so a refused folder is left untouched.
  if (fs::exists(folder / "station.ini", ec)) {
    if (error) *error = (folder / "station.ini").string() + " exists: choose an empty folder";
    return false;
  }
  // Makes the station folder as well, along with missing parents.
  fs::create_directories(folder / kSortingCodeFolder, ec);
  if (ec) {
    if (error) *error = (folder / kSortingCodeFolder).string() + ": " + ec.message();
    return false;
  }
  // The code files go before station.ini: if one fails, the folder holds no station yet and the
  // same call can be repeated on it.
  for (const SortingCodeFile& f : SortingCodeFiles()) {
    if (!WriteBytes(folder / kSortingCodeFolder / f.name, std::string(f.bytes.begin(), f.bytes.end()), error)) {
      return false;
    }
  }
  return WriteBytes(folder / "station.ini", SortingStationIniText(plan), error) &&
         WriteBytes(folder / kSortingSettingFile, SortingSettingFileText(), error) &&
         WriteBytes(folder / kSortingFlashList, SortingFlashListText(), error);
}

}  // namespace zql::tools
