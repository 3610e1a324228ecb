// A realistic emulated production station for a handler-driven run of the production program:
// N disks of one chip code (0x91 unless asked) on two hubs (boxes 1-16), each with a few
// factory-bad blocks, one with too many bad blocks to format, one write-protected; and the
// program's configuration, setting file and (for the classes that take one) code file for that run.
//
//   <folder>/station.ini               the station (ZQL_STATION=<folder>)
//   <folder>/program/CFG1.INI          configuration: handler mode, setting folder, log folder
//   <folder>/program/INI/STATION.INI   the setting the handler names ("DOWNLOADINI STATION.INI")
//   <folder>/program/COM1              where the handler peer puts its line (--link)
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zql::tools {

inline constexpr int kMaxStationDisks = 16;
inline constexpr int kDefaultStationDisks = 16;
inline constexpr uint32_t kDefaultStationSeed = 1234;

inline constexpr const char* kProgramFolderName = "program";
inline constexpr const char* kSettingFolderName = "INI";
inline constexpr const char* kLogFolderName = "logs";
inline constexpr const char* kRunSettingFileName = "STATION.INI";
inline constexpr const char* kHandlerLineName = "COM1";

// The default station: disks of chip code 0x91 with one 2 Gbit part of 2 KB pages.
inline constexpr int kDiskChipCode = 0x91;
inline constexpr const char* kDiskFlashId = "98 DA 90 15 76";
// Every station's flash has this many blocks per CE, whatever its part, so that the faulty
// disks below mean the same on every class.
inline constexpr uint32_t kDiskBlocks = 2048;
inline constexpr uint32_t kDiskPages = 64;
inline constexpr uint32_t kDiskPageSize = 2048;
// More than half the blocks bad: no good-block rule of the engines lets such a disk through.
inline constexpr uint32_t kTooManyBadBlocks = 1100;
inline constexpr uint32_t kFewBadBlocksMin = 2;
inline constexpr uint32_t kFewBadBlocksMax = 6;
// The vendor text a controller answers before any card information names one: not the
// setting's VENDOR_NAME, which would make a fresh 0x72 controller read as its later model 0x77.
inline constexpr const char* kFreshInquiryVendor = "GENERIC";

// The controller code files a station's setting file names ([ISP] CODE), in the program folder:
// stand-ins, made by the writer, of the sizes the engines take.
inline constexpr size_t kControllerCodeBytes = 32768;  // 0xA1-0xAB: one image
inline constexpr size_t kMpIspBytes = 4096;            // 0xB0-0xB8: the downloaded program

// What the disks of a chip code are made of, and what the setting file needs for them.
enum class CodeFile { None, ControllerCode, MpIsp };
struct ChipStation {
  int chip = 0;
  const char* flashId = kDiskFlashId;
  uint32_t pages = kDiskPages;  // per block
  uint32_t pageSize = kDiskPageSize;
  bool interleaved = false;  // also a station of two byte-interleaved flashes
  CodeFile code = CodeFile::None;
};
// The station of `chip`, or nothing with `why` set: a chip code no engine formats, or one whose
// production cannot pass with any setting file the writer would make.
std::optional<ChipStation> StationOfChip(int chip, std::string* why = nullptr);
// Every chip code the writer makes a station for, in order; `interleaved`: those with a station
// of byte-interleaved disks.
std::vector<int> StationChips(bool interleaved);
// The name of the code file of a station of `chip` in the program folder; empty when it takes none.
std::string CodeFileName(int chip);

// Where the disks are plugged: boxes 1-4 on one hub and 5-16 on another, both on host
// controller 1 (a line's station); all behind one 16-port hub; each on a host controller of
// its own (no bandwidth shared).
enum class Wiring { TwoHubs, OneHub, OwnControllers };

struct StationPlan {
  int disks = kDefaultStationDisks;  // 1-16
  uint32_t seed = kDefaultStationSeed;
  bool latency = false;
  int chip = kDiskChipCode;  // every disk's controller
  bool interleaved = false;  // two flashes byte-interleaved on one bus (the twins)
  Wiring wiring = Wiring::TwoHubs;
  // The wait of port n before its pre-checks, n times this (DelayBeforeFlashFormat); unset: the
  // program's own default. Benchmarks set 0 so that the ports start together.
  std::optional<uint32_t> staggerMs;
  // Older disks only: each disk's flash is written as a produced disk (the emulator's own
  // encoder, the build values' password and hint) instead of left blank for the test tool.
  bool produced = false;
  // With `produced`: disks for the console tester pwtest (pwtest_station.h), this folder's files
  // on the view each shows locked.
  std::optional<std::filesystem::path> pwtestKeys;
};

// Whether the writer makes a station of this chip code on this bus.
bool StationChipKnown(int chip, bool interleaved);

// What each disk is; disk n (from 1) sits at hub port n.
struct PlannedDisk {
  int number = 0;
  std::string hubPort;               // "1-1.3" (boxes 1-4) or "1-2.5" (boxes 5-16) by default
  std::vector<uint32_t> badBlocks;   // CE 0
  bool writeProtect = false;
};
// The disks with too many bad blocks and with the switch on: the ones at a third and two
// thirds of the row (6 and 11 of 16); none with fewer than three disks.
int TooManyBadDisk(int disks);
int WriteProtectDisk(int disks);

std::vector<PlannedDisk> PlanDisks(const StationPlan& plan);

std::string StationIniText(const StationPlan& plan);
std::string ConfigFileText(int disks, const std::filesystem::path& handlerLine,
                           std::optional<uint32_t> staggerMs = std::nullopt);
std::string SettingFileText(int chip = kDiskChipCode);
// The stand-in code file of a station of `chip` (empty when it takes none).
std::vector<uint8_t> CodeFileBytes(int chip);

// The older controller generation (chip codes 0x00-0x2F): its stations are for the test tool,
// which reads "mptest.ini" beside the station file. Each disk has two banks of one small part.
inline constexpr int kLastOlderChip = 0x2F;
inline constexpr const char* kOlderFlashId = "98 75 / 98 75";
inline constexpr uint32_t kOlderBanks = 2;
inline constexpr const char* kTestSettingFileName = "mptest.ini";
bool IsOlderChip(int chip);
std::string OlderStationIniText(const StationPlan& plan);
std::string TestSettingFileText();

// Writes the station and the program's files into `folder` (made when missing). Refuses a
// folder that already holds a station, whose disk files would not match the new plan. A station
// of older disks gets the test tool's setting file beside it instead.
bool WriteStation(const std::filesystem::path& folder, const StationPlan& plan, std::string* error);

}  // namespace zql::tools
