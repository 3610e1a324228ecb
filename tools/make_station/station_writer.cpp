/*
 * Decides what an emulated station consists of and writes its files. StationOfChip tells whether a
 * chip code can have a station and with which flash and code file; PlanDisks draws each disk's
 * place, bad blocks and switch from the seed; the text builders turn both into station.ini and the
 * settings. WriteStation ties them together and splits early: older chip codes get the test tool's
 * files in the folder itself, the others a program folder with its configuration. It makes its
 * checks before it creates anything, which the builders rely on, as they do not report a bad plan
 * themselves.
 */
#include "tools/make_station/pwtest_station.h"
#include "tools/make_station/station_writer.h"

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>
#include <system_error>

#include "drive/asic_test.h"
#include "drive/flash_id.h"
#include "engines/engine_class_table.h"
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
  // A shuffle that stops after `count` places: each step swaps a random one of the numbers not yet
  // placed into position i, so no block comes twice and exactly `count` draws are used. With 1 2 3
  // 4 and two wanted, draws of 2 and 0 give 3 2 1 4, hence blocks 2 and 3. `count` must not exceed
  // the size of the list, or the bound would reach zero.
  std::vector<uint32_t> blocks(kDiskBlocks - 1);
  std::iota(blocks.begin(), blocks.end(), 1u);
  for (uint32_t i = 0; i < count; ++i) std::swap(blocks[i], blocks[i + Below(gen, static_cast<uint32_t>(blocks.size()) - i)]);
  blocks.resize(count);
  // Sorted for a list in ascending order; the order of the draws carries no meaning.
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

// The builders write bare line feeds and pass through here once at the end; a second pass would
// double the CR. The station.ini texts do not go through it.
std::string Crlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Also used for the binary code files: the string may hold zero bytes, and binary mode writes them
// unchanged. Closing before the test makes a failed flush count as an error.
bool WriteText(const fs::path& path, const std::string& text, std::string* error) {
  std::ofstream out(path, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (out) return true;
  if (error) *error = "cannot write " + path.string();
  return false;
}

}  // namespace

namespace {

using engines::EngineClass;

// The flash each engine class formats, beside its chip codes' own needs.
struct ClassPart {
  EngineClass engineClass;
  const char* flashId;
  // Pages in one block, written to station.ini together with the page size; both must fit the
  // geometry that the controller reads from flashId.
  uint32_t pages;
  uint32_t pageSize;
  bool romChecked;  // the controller test fails a chip code without a known ROM sum
};
// The small-page controllers take a part of 512-byte pages, 64 to a block; the 0x60-0x62
// controllers a multi-level 4 Gbit part of 2 KB pages (0x60 takes nothing else); the 0xBx
// controllers a 4 Gbit part of 4 KB pages; the rest the default 2 Gbit part.
constexpr const char* kSmallPageFlashId = "EC 76 24";
constexpr uint32_t kSmallPageSize = 512;
constexpr const char* kMultiLevelFlashId = "EC DC 14 25 54";
constexpr uint32_t kMultiLevelPages = 128;
constexpr const char* kLargePageFlashId = "98 DC 90 15 76";
constexpr uint32_t kLargePageSize = 4096;
// A class without a row falls back to kDefaultPart, so a row is needed only where the flash or the
// ROM check differs.
constexpr ClassPart kClassParts[] = {
    {EngineClass::C871_3X, kDiskFlashId, kDiskPages, kDiskPageSize, true},
    {EngineClass::C871_4X, kSmallPageFlashId, kDiskPages, kSmallPageSize, true},
    {EngineClass::C871_5X, kSmallPageFlashId, kDiskPages, kSmallPageSize, true},
    {EngineClass::C871_6X, kMultiLevelFlashId, kMultiLevelPages, kDiskPageSize, true},
    // A chip code of no known sum passes its ROM test with the sum logged.
    {EngineClass::C9935Byte, kDiskFlashId, kDiskPages, kDiskPageSize, false},
    // No controller test: the program comes by download. This generation reads the 4th id byte
    // as twice the page and twice the block of the older ones: a 4 Gbit part is 2048 blocks of
    // 64 pages of 4 KB to it, and the emulated part must be the same.
    {EngineClass::C9930Byte, kLargePageFlashId, kDiskPages, kLargePageSize, false},
};
// The class here is never matched. The ROM check is on, so a class without a row needs a chip code
// with a known ROM sum.
constexpr ClassPart kDefaultPart{EngineClass::None, kDiskFlashId, kDiskPages, kDiskPageSize, true};

constexpr int kChipWithoutCode = 0xA0;  // runs from its mask ROM alone
constexpr int kLastChipCode = 0xFF;

// Refers to constants that live as long as the program, so the caller may keep the reference.
const ClassPart& PartOf(EngineClass engineClass) {
  for (const ClassPart& p : kClassParts) {
    if (p.engineClass == engineClass) return p;
  }
  return kDefaultPart;
}

// The code is cut to one byte, so callers must check the range first: 0x1B1 would be taken for
// 0xB1.
EngineClass ClassOn(int chip, drive::FlashBus bus) {
  return engines::ChooseEngine(static_cast<uint8_t>(chip), bus).engineClass;
}

// Filler that differs from chip code to chip code, after a text that says what the file is.
std::vector<uint8_t> StandIn(int chip, size_t size, std::string_view what) {
  // The seed depends on the chip code alone, so a chip's file has the same bytes at each writing.
  // The product wraps as unsigned arithmetic, which is well defined.
  std::vector<uint8_t> bytes(size);
  std::mt19937 gen(static_cast<uint32_t>(chip) * 0x9E3779B9u);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  const std::string text = FormatText("STAND-IN %s 0x%02X - made by zql_make_station for an emulated station; a real "
                                      "controller cannot run it",
                                      {what, chip});
  // Overwrites the start of the filler, so `size` must be at least the length of the text.
  std::copy(text.begin(), text.end(), bytes.begin());
  return bytes;
}

}  // namespace

// The one place that decides whether a chip code can have a station; the chip list, the code file
// and WriteStation all ask here. The checks run in order: range, an engine on the single bus, then
// a known ROM sum where the class needs one. The engine of the single bus picks the flash part
// even for a station that will be interleaved. `why` may be null.
std::optional<ChipStation> StationOfChip(int chip, std::string* why) {
  auto refuse = [&](const std::string& text) -> std::optional<ChipStation> {
    if (why) *why = text;
    return std::nullopt;
  };
  if (chip < 0 || chip > kLastChipCode) return refuse(FormatText("%d is no chip code", {chip}));
  const EngineClass single = ClassOn(chip, drive::FlashBus::Single);
  if (single == EngineClass::None) return refuse(FormatText("no engine formats chip code 0x%02X", {chip}));
  const ClassPart& part = PartOf(single);
  if (part.romChecked && drive::ExpectedRomSum(static_cast<uint8_t>(chip)) == drive::kNoRomSum) {
    return refuse(FormatText("chip code 0x%02X has no known ROM sum: the controller test would fail every disk with 16",
                             {chip}));
  }
  ChipStation s;
  s.chip = chip;
  s.flashId = part.flashId;
  s.pages = part.pages;
  s.pageSize = part.pageSize;
  // The classes that tell the buses apart have an engine of their own for the twins; the others
  // never look at the bus mark.
  const EngineClass twin = ClassOn(chip, drive::FlashBus::Interleaved);
  // True only when the interleaved bus leads to another engine. The same class on both buses gives
  // false, and such a chip is then refused for an interleaved station.
  s.interleaved = twin != EngineClass::None && twin != single;
  // Chip code 0xA0 is left out because it needs no downloaded program.
  if (single == EngineClass::C9935Byte && chip != kChipWithoutCode) s.code = CodeFile::ControllerCode;
  if (single == EngineClass::C9930Byte) s.code = CodeFile::MpIsp;
  return s;
}

// Tries each one-byte code in turn, so the list is ascending. The interleaved list is a subset of
// the single one.
std::vector<int> StationChips(bool interleaved) {
  std::vector<int> chips;
  for (int chip = 0; chip <= kLastChipCode; ++chip) {
    const auto s = StationOfChip(chip);
    if (s && (!interleaved || s->interleaved)) chips.push_back(chip);
  }
  return chips;
}

// The same condition as in StationChips; the two must change together, along with the check in
// WriteStation.
bool StationChipKnown(int chip, bool interleaved) {
  const auto s = StationOfChip(chip);
  return s && (!interleaved || s->interleaved);
}

// An empty name means the chip takes no code file. Otherwise the kind picks the prefix: chip 0xB1
// with MP ISP code would be MPISP_B1.BIN.
std::string CodeFileName(int chip) {
  const auto s = StationOfChip(chip);
  if (!s || s->code == CodeFile::None) return {};
  return FormatText(s->code == CodeFile::MpIsp ? "MPISP_%02X.BIN" : "CODE_%02X.BIN", {chip});
}

// Empty in just the cases where CodeFileName is empty. WriteStation tests the bytes and then uses
// the name, so the two must agree.
std::vector<uint8_t> CodeFileBytes(int chip) {
  const auto s = StationOfChip(chip);
  if (!s || s->code == CodeFile::None) return {};
  return s->code == CodeFile::MpIsp ? StandIn(chip, kMpIspBytes, "MP ISP PROGRAM")
                                    : StandIn(chip, kControllerCodeBytes, "CONTROLLER CODE");
}

// Disk numbers start at 1, so 0 means no such disk. Of 16 disks it is the 6th (16 / 3 + 1), of 3
// the 2nd.
int TooManyBadDisk(int disks) { return disks >= 3 ? disks / 3 + 1 : 0; }
// Of 16 disks the 11th (32 / 3 + 1), of 3 the 3rd. From three disks on, this is never the disk
// with too many bad blocks and never lies past the last one.
int WriteProtectDisk(int disks) { return disks >= 3 ? 2 * disks / 3 + 1 : 0; }

// Starts a fresh generator on each call, so repeated calls with the same plan give the same disks.
std::vector<PlannedDisk> PlanDisks(const StationPlan& plan) {
  std::mt19937 gen(plan.seed);
  std::vector<PlannedDisk> disks;
  for (int n = 1; n <= plan.disks; ++n) {
    PlannedDisk d;
    d.number = n;
    switch (plan.wiring) {
      case Wiring::TwoHubs:
        // Ports count from 1 on each hub: disk 4 is 1-1.4 and disk 5 is 1-2.1. The paths must
        // match the sections HubSections writes for the same wiring.
        d.hubPort = n <= kHub1Ports ? FormatText("1-1.%d", {n}) : FormatText("1-2.%d", {n - kHub1Ports});
        break;
      case Wiring::OneHub: d.hubPort = FormatText("1-1.%d", {n}); break;
      // Each disk hangs directly on port 1 of its own controller, disk 3 at 3-1, with no hub
      // between.
      case Wiring::OwnControllers: d.hubPort = FormatText("%d-1", {n}); break;
    }
    const uint32_t count = n == TooManyBadDisk(plan.disks)
                               ? kTooManyBadBlocks
                               : kFewBadBlocksMin + Below(gen, kFewBadBlocksMax - kFewBadBlocksMin + 1);
    // The disk with too many bad blocks takes a fixed count without a draw. Another number of
    // disks moves that disk and so shifts the draws that follow it, and with them the bad blocks
    // of later disks.
    d.badBlocks = PickBlocks(gen, count);
    d.writeProtect = n == WriteProtectDisk(plan.disks);
    disks.push_back(std::move(d));
  }
  return disks;
}

namespace {

// The hubs a wiring puts the disks behind.
std::string HubSections(Wiring wiring) {
  // Stays empty for OwnControllers, which has no hubs. The single hub gets the full number of
  // ports even when fewer disks are planned.
  std::string ini;
  if (wiring == Wiring::TwoHubs) {
    ini += FormatText("\n[hub1]\nport = 1-1\nports = %d\n", {kHub1Ports});
    ini += FormatText("\n[hub2]\nport = 1-2\nports = %d\n", {kHub2Ports});
  } else if (wiring == Wiring::OneHub) {
    ini += FormatText("\n[hub1]\nport = 1-1\nports = %d\n", {kMaxStationDisks});
  }
  return ini;
}

}  // namespace

std::string StationIniText(const StationPlan& plan) {
  // A chip code without a station falls back to default values here rather than an error;
  // WriteStation has refused it before this point.
  const ChipStation chip = StationOfChip(plan.chip).value_or(ChipStation{});
  std::string ini = "; An emulated production station: disk n sits at hub port n (boxes 1-16).\n";
  ini += FormatText("[station]\nseed = %u\nlatency = %s\n", {plan.seed, plan.latency ? "on" : "off"});
  ini += FormatText("mac = %s\n", {kStationMac});
  ini += HubSections(plan.wiring);
  for (const PlannedDisk& d : PlanDisks(plan)) {
    ini += FormatText("\n[disk%d]\n", {d.number});
    if (d.number == TooManyBadDisk(plan.disks)) ini += "; too many bad blocks: its format fails\n";
    if (d.writeProtect) ini += "; write-protect switch on\n";
    ini += FormatText("chip = 0x%02X\nflash_id = %s\n", {plan.chip, chip.flashId});
    // The interleaved bus works on a pair of chips, hence two CEs.
    ini += plan.interleaved ? "ces = 2\nbus = interleaved\n" : "ces = 1\nbus = single\n";
    ini += FormatText("blocks = %u\npages = %u\npage_size = %u\n", {kDiskBlocks, chip.pages, chip.pageSize});
    ini += FormatText("inquiry_vendor = %s\n", {kFreshInquiryVendor});
    ini += "bad_blocks = ";
    // Gives a list such as "0:12, 0:90". The bad blocks are on CE 0 also when the disk has two.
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
  // An unset stagger leaves the key out and the program to its own default, while a stagger of 0
  // is written as 0.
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
  // Lands in [Handler], so that section must stay the last of the text. The name of the line is
  // the key and its path the value.
  text += FormatText("%s=%s\n", {kHandlerLineName, handlerLine.string()});
  return Crlf(text);
}

std::string SettingFileText(int chip) {
  std::string text =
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
      "SecureEnable=0\n";
  // A chip without a code file gets no [ISP] section. The name comes from the same function
  // WriteStation uses for the file, so the setting points at what is written.
  if (const std::string code = CodeFileName(chip); !code.empty()) {
    text += "\n; The controller's program, in the program folder: a stand-in that only the emulator runs.\n[ISP]\n";
    text += FormatText("CODE=%s\n", {code});
  }
  return Crlf(text);
}

// A negative code is not older; it goes on to StationOfChip, which refuses it with a message.
bool IsOlderChip(int chip) { return chip >= 0 && chip <= kLastOlderChip; }

// The disks as PlanDisks makes them, of the older generation: no card information yet, so no
// medium until the test tool has made one.
std::string OlderStationIniText(const StationPlan& plan) {
  // Unlike StationIniText it writes no block or page counts and no INQUIRY vendor: the older disks
  // get one fixed flash id and bank count, whatever their chip code.
  std::string ini = "; An emulated station of older disks for the test tool: disk n sits at hub port n.\n";
  ini += FormatText("[station]\nseed = %u\nlatency = %s\n", {plan.seed, plan.latency ? "on" : "off"});
  ini += HubSections(plan.wiring);
  for (const PlannedDisk& d : PlanDisks(plan)) {
    ini += FormatText("\n[disk%d]\n", {d.number});
    if (d.number == TooManyBadDisk(plan.disks)) ini += "; too many bad blocks in bank 0: a small capacity\n";
    if (d.writeProtect) ini += "; write-protect switch on\n";
    ini += FormatText("chip = 0x%02X\nflash_id = %s\nces = %u\n", {plan.chip, kOlderFlashId, kOlderBanks});
    // All bad blocks go to bank 0, the first number of each pair.
    ini += "bad_blocks = ";
    for (size_t i = 0; i < d.badBlocks.size(); ++i) ini += FormatText(i ? ", 0:%u" : "0:%u", {d.badBlocks[i]});
    ini += FormatText("\nwrite_protect = %d\nhub_port = %s\n", {d.writeProtect ? 1 : 0, d.hubPort});
    if (plan.produced) ini += "produced = on\n";
    // The password must be in station.ini before PreparePwtestDisks opens the station, because
    // opening is what produces the disks.
    if (plan.produced && plan.pwtestKeys) ini += PwtestDiskKeys();
  }
  return ini;
}

// Takes nothing from the plan, so stations of older disks all get the same settings.
std::string TestSettingFileText() {
  return Crlf(
      "; The test tool's settings for a station of older disks.\n"
      "[OEM]\n"
      "VID = 0x1234\n"
      "PID = 0x5678\n"
      "VOLUME_LABEL = \"STATION\"\n"
      "BOUNDARY_CHECK = 0\n"
      "BOUNDARY_CLIP = 0\n"
      "FAT_CACHE = 0\n"
      "RESERVED_CAP = 0\n"
      "COB = 0\n"
      "CHECK_SETTING_ONLY = 0, 0\n"
      "AUTO_SHOW_REPORT = 0\n"
      "\n[FDD]\n"
      "FDD_VID = 0\n"
      "FDD_PID = 0\n"
      "FDD_VOLUME_LABEL = \"\"\n"
      "FDD_READ_ONLY = 0\n"
      "FDD_CREATE = 0\n"
      "\n[INQUIRY_DATA]\n"
      "VENDOR_NAME = \"ZQL\"\n"
      "PRODUCT_NAME = \"Flash Disk\"\n"
      "PSEUDO_SECTOR = 0\n"
      "\n[READ_WRITE_TEST]\n"
      "TEST = 0\n"
      "TEST_ALLBLOCK = 0\n"
      "\n[USB_STRING_DESC]\n"
      "STRING_DESC_ENABLE = 1\n"
      "PASSWD_ENABLE = 0\n"
      "\n[FEATURE_SETTING]\n"
      "FEATURE = 0\n"
      "\n; read on the systems that reach the disks through ASPI only\n"
      "[KESTAL]\n"
      "ASPI = 2\n");
}

bool WriteStation(const fs::path& folder, const StationPlan& plan, std::string* error) {
  if (plan.disks < 1 || plan.disks > kMaxStationDisks) {
    if (error) *error = FormatText("a station holds 1 to %d disks", {kMaxStationDisks});
    return false;
  }
  if (IsOlderChip(plan.chip)) {
    // Older chip codes never reach StationOfChip below, so the bus is checked here on its own.
    if (plan.interleaved) {
      if (error) *error = FormatText("no format of chip code 0x%02X on a byte-interleaved bus", {plan.chip});
      return false;
    }
    std::error_code ec;
    // An existing station is never overwritten, and the check comes before any folder is made.
    if (fs::exists(folder / "station.ini", ec)) {
      if (error) *error = (folder / "station.ini").string() + " exists: choose an empty folder";
      return false;
    }
    fs::create_directories(folder, ec);
    if (ec) {
      if (error) *error = folder.string() + ": " + ec.message();
      return false;
    }
    // The order matters: PreparePwtestDisks opens the station from the station.ini just written.
    // The chain stops at the first failure, whose message is then in `error`.
    return WriteText(folder / "station.ini", OlderStationIniText(plan), error) &&
           WriteText(folder / kTestSettingFileName, TestSettingFileText(), error) &&
           (!plan.pwtestKeys || PreparePwtestDisks(folder, *plan.pwtestKeys, error));
  }
  std::string why;
  const std::optional<ChipStation> chip = StationOfChip(plan.chip, &why);
  // Two refusals share this branch: without a chip the reason is in `why`; with one, only the bus
  // is wrong.
  if (!chip || (plan.interleaved && !chip->interleaved)) {
    if (error) *error = chip ? FormatText("no format of chip code 0x%02X on a byte-interleaved bus", {plan.chip}) : why;
    return false;
  }
  std::error_code ec;
  if (fs::exists(folder / "station.ini", ec)) {
    if (error) *error = (folder / "station.ini").string() + " exists: choose an empty folder";
    return false;
  }
  const fs::path program = folder / kProgramFolderName;
  // Makes the station and program folders on the way. The second call runs only if the first
  // succeeded, so `ec` keeps the first failure.
  fs::create_directories(program / kSettingFolderName, ec);
  if (!ec) fs::create_directories(program / kLogFolderName, ec);
  if (ec) {
    if (error) *error = program.string() + ": " + ec.message();
    return false;
  }
  // The program is started from its own folder, where a path relative to the present directory
  // would lead elsewhere.
  const fs::path line = fs::absolute(program / kHandlerLineName, ec);
  const std::vector<uint8_t> code = CodeFileBytes(plan.chip);
  // Written before station.ini: if it fails, the folder holds no station and can be used again.
  if (!code.empty() &&
      !WriteText(program / CodeFileName(plan.chip), std::string(code.begin(), code.end()), error)) {
    return false;
  }
  // The writes stop at the first that fails. Once station.ini exists, a new attempt on this folder
  // is refused until that file is gone.
  return WriteText(folder / "station.ini", StationIniText(plan), error) &&
         WriteText(program / "CFG1.INI", ConfigFileText(plan.disks, line, plan.staggerMs), error) &&
         WriteText(program / kSettingFolderName / kRunSettingFileName, SettingFileText(plan.chip), error);
}

}  // namespace zql::tools
