// A realistic emulated production station for a handler-driven run of the production program:
// N disks of the 0x9x family on two hubs (boxes 1-16), each with a few factory-bad blocks, one
// with too many bad blocks to format, one write-protected; and the program's configuration and
// setting file for that run.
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

// The flash of every disk: one 2 Gbit part with 2 KB pages, which the 0x9x engines format.
inline constexpr int kDiskChipCode = 0x91;
inline constexpr const char* kDiskFlashId = "98 DA 90 15 76";
inline constexpr uint32_t kDiskBlocks = 2048;
inline constexpr uint32_t kDiskPages = 64;
inline constexpr uint32_t kDiskPageSize = 2048;
// More than half the blocks bad: no good-block rule of the engines lets such a disk through.
inline constexpr uint32_t kTooManyBadBlocks = 1100;
inline constexpr uint32_t kFewBadBlocksMin = 2;
inline constexpr uint32_t kFewBadBlocksMax = 6;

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
};

// Whether a format engine and the emulated firmware serve disks of this chip code on this bus:
// the controllers that boot from a system area of their own.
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
std::string SettingFileText();

// Writes the station and the program's files into `folder` (made when missing). Refuses a
// folder that already holds a station, whose disk files would not match the new plan.
bool WriteStation(const std::filesystem::path& folder, const StationPlan& plan, std::string* error);

}  // namespace zql::tools
