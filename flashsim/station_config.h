// The station folder's station.ini, read into plain values. The file is written by hand, so a
// value that cannot be read is an error with the section and key named, never silently dropped.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim/flash_parts.h"
#include "flashsim/write_damage.h"
#include "platform/ini_file.h"

namespace zql::flashsim {

constexpr uint32_t kMaxCes = 8;

struct BlockRef {
  uint32_t ce = 0;
  uint32_t block = 0;
  bool operator==(const BlockRef&) const = default;
};

enum class Bus { Single, Interleaved };
// What a program that breaks a NAND rule (too many partial programs of a page, a page of a
// multi-level block out of order) does: fail as the part would, or go through with a trace note.
enum class NandRules { Strict, Trace };
// What an erase of a block the flash maker marked bad does: fail, or wipe the block and its mark
// as many real parts do.
enum class FactoryBadErase { Refuses, Wipes };
// How a host ends a command that never completes: it waits for ever, or after its time-out it
// resets the disk, which then comes back as if plugged again.
enum class HangMode { Stays, Resets };
enum class AspiMode { Present, Missing, NoEntry, BadInfo };
// Disks, and the auxiliary units of the test station that answer the same commands.
enum class UnitKind { Disk, Tester, SensorKit };

// FF 03 7A: 8 bytes per CE.
using ExtendedIdBytes = std::array<uint8_t, 8>;
// The whole id a CE of the 0xB0-0xBF controllers shows: up to eight bytes from the maker's on,
// 00 after the ones the station gives.
using LongFlashIdBytes = std::array<uint8_t, 8>;

// A page the sorting program finds weak (station key weak_pages).
struct FlashPageRef {
  uint32_t ce = 0;
  uint32_t block = 0;
  uint32_t page = 0;
  bool operator==(const FlashPageRef&) const = default;
};

// A CE that answers as another: the same flash behind two chip enables.
struct CeAlias {
  uint32_t ce = 0;
  uint32_t answersAs = 0;
  bool operator==(const CeAlias&) const = default;
};

// One RAM bit that reads `value` whatever was written.
struct RamStuckBit {
  uint16_t address = 0;
  uint8_t bit = 0;
  bool value = false;
  bool operator==(const RamStuckBit&) const = default;
};

// A weak byte on the controller's data path: READ(10) returns byte `offset` of sector `lba` with
// every bit inverted, whatever was written there.
struct LbaReadFlip {
  uint32_t lba = 0;
  uint32_t offset = 0;  // 0-511
  bool operator==(const LbaReadFlip&) const = default;
};

// A string descriptor's length is one byte, its length and type bytes included.
constexpr size_t kMaxUsbStringFf = 253;

struct DiskConfig {
  std::string name;                    // "disk1", "tester1", "sensor1": section and folder
  UnitKind kind = UnitKind::Disk;
  uint8_t chip = 0;
  std::vector<FlashIdBytes> flashIds;  // one per CE
  std::vector<LongFlashIdBytes> longFlashIds;  // one per CE: all the bytes given (up to 8 on 0xB0-0xBF)
  uint32_t ces = 1;
  Bus bus = Bus::Single;
  NandGeometry geometry;               // per CE, the same for every CE
  // Blocks per CE beyond `blocks` that the part keeps apart: block numbers after every CE's
  // normal blocks (CE 0's first) while FF 03 7B has switched them on; CE:block lists name them
  // from `blocks` on.
  uint32_t extendedBlocks = 0;
  // Blocks [missingFrom, missingTo) of every CE do not exist (between the dies of a part whose
  // second die starts at a power of two); the controller's flash commands there are out of range.
  uint32_t missingFrom = 0;
  uint32_t missingTo = 0;
  std::vector<BlockRef> badBlocks;
  std::vector<BlockRef> eraseFail;
  std::vector<BlockRef> programFail;
  // blocks with a cell that will not program: bit 0 of data byte 0 of every page stays 1
  std::vector<BlockRef> stuckBit;
  uint32_t wearLimit = 0;              // 0: blocks never wear out
  uint32_t bitFlips = 0;
  uint32_t eccBits = 4;
  bool writeProtect = false;
  // Answers INQUIRY with its standard 36 bytes and MODE SENSE with the 4-byte header alone, and
  // says how much of the transfer it left unsent, as many sticks do.
  bool shortAnswers = false;
  // A fixed disk of the host (its letter's drive type says so), not one the tools produce.
  bool fixedDisk = false;
  // older disks only: a second LUN with its own letter, physical drive and ASPI LUN
  bool secondLun = false;
  // An older disk whose fresh flash the emulator writes as the production line leaves it, with
  // the build values' password and hint (older_produced.h).
  bool produced = false;
  // Instead of the build values' password and hint, the ones a produced disk gets (20 and 64
  // characters at most); none: the build values'.
  std::optional<std::string> producedPassword;
  std::optional<std::string> producedHint;
  // The older disks' password tries (FF 05) from power-up.
  uint32_t passwordTries = 3;
  // What C2 answers for the bank count (0-255); 256: the CEs, as a sound controller does.
  uint32_t bankCountAnswer = 256;
  // older disks: F1 leaves no mark on the flash (a worn part whose spare no longer programs)
  bool badMarkSticks = true;
  std::string hubPort;
  // String descriptor 0xFF, bytes as the controller sends them after its length and type; the
  // older controllers' begins "VN" and opens their descriptor tunnel. Empty: none (a stall).
  std::string usbStringFf;
  std::string inquiryTag;
  std::string inquiryVendor;
  std::string inquiryProduct;
  std::string inquiryRevision;
  uint32_t capacity = 0;               // sectors of LUN 0; 0: no medium
  std::vector<uint8_t> failCommand;    // command prefixes; empty: none
  std::vector<uint8_t> hangCommand;
  uint32_t hangCount = 0;              // how many of the hang_command commands hang; 0: all
  std::vector<uint8_t> unplugCommand;  // the disk is pulled out as the unplugCount-th of these comes
  uint32_t unplugCount = 1;
  HangMode hangMode = HangMode::Stays;
  NandRules nandRules = NandRules::Strict;
  FactoryBadErase factoryBadErase = FactoryBadErase::Refuses;
  uint32_t unplugAfterCommands = 0;    // pulled out as this command comes (counted from the opening); 0: never
  uint32_t unplugAfterMs = 0;          // pulled out at the first command this long after the opening; 0: never
  uint32_t replugAfterMs = 0;          // a pulled-out disk comes back this long after; 0: it stays out
  // After FF 1D the medium shows again only this long later (a controller slow to come back);
  // never: it does not come back.
  uint32_t readyAfterResetMs = 0;
  bool neverReadyAfterReset = false;
  std::vector<ExtendedIdBytes> extendedIds;  // one per CE; empty: made from the flash ids
  std::vector<CeAlias> ceAliases;
  std::optional<RamStuckBit> ramStuckBit;
  std::optional<LbaReadFlip> readFlip;
  std::vector<WriteDamageRule> writeDamage;  // pages the flash commands bring, changed in transit
  std::optional<uint32_t> romSum;      // from the build values; none: the chip code has no expected sum
  bool romFault = false;               // one byte of a summed ROM page corrupted
  std::vector<FlashPageRef> weakPages;      // pages the sorting program's test reports as failing
  uint8_t testerId = 0;                // tester units: byte 2 of FF 81
  uint8_t sensorId = 0;                // sensor kits: the byte FF 03 E1 returns
};

// An external USB hub: [hubN] port = 1-1 (where it is plugged), ports = 4.
constexpr uint32_t kDefaultHubPorts = 4;
struct HubConfig {
  std::string port;
  uint32_t ports = kDefaultHubPorts;
  // Ports whose device the host could not set up: their status is "failed", nothing answers.
  std::vector<uint32_t> failedPorts;
  bool operator==(const HubConfig&) const = default;
};

struct StationConfig {
  uint32_t seed = 0;
  bool latency = false;
  AspiMode aspi = AspiMode::Present;
  uint32_t aspiAdapters = 0;           // 0: enough for the disks, at least 1
  bool makerDriver = true;             // the maker's USB storage driver is installed
  std::vector<DiskConfig> disks;       // in plug order: the disks, then the testers, then the sensor kits
  std::vector<HubConfig> hubs;         // in the order of N
  std::vector<uint8_t> mac;            // the network adapter's address; empty: no adapter
  // driver services: a helper driver of this version installed and running (0: none), a service
  // that does not stop, a user without administrator rights
  uint32_t helperRunning = 0;
  bool serviceStopRefused = false;
  bool administrator = true;
  // defaults of the disks' keys of the same names
  NandRules nandRules = NandRules::Strict;
  FactoryBadErase factoryBadErase = FactoryBadErase::Refuses;
  HangMode hangMode = HangMode::Stays;
};

std::optional<StationConfig> ParseStationConfig(const platform::IniFile& ini, std::string* error);

// `name` inside `folder`, matched without regard to case; `folder / name` when there is none.
std::filesystem::path FindNoCase(const std::filesystem::path& folder, std::string_view name);

// Blank-separated hexadecimal bytes, as in "FF 02"; nullopt when a token is not a byte.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

}  // namespace zql::flashsim
