// The station folder's station.ini, read into plain values. The file is written by hand, so a
// value that cannot be read is an error with the section and key named, never silently dropped.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flashsim/flash_parts.h"
#include "platform/ini_file.h"

namespace zql::flashsim {

constexpr uint32_t kMaxCes = 8;

struct BlockRef {
  uint32_t ce = 0;
  uint32_t block = 0;
  bool operator==(const BlockRef&) const = default;
};

enum class Bus { Single, Interleaved };
enum class AspiMode { Present, Missing, NoEntry, BadInfo };

struct DiskConfig {
  std::string name;                    // "disk1": section and folder
  uint8_t chip = 0;
  std::vector<FlashIdBytes> flashIds;  // one per CE
  uint32_t ces = 1;
  Bus bus = Bus::Single;
  NandGeometry geometry;               // per CE, the same for every CE
  std::vector<BlockRef> badBlocks;
  std::vector<BlockRef> eraseFail;
  std::vector<BlockRef> programFail;
  uint32_t wearLimit = 0;              // 0: blocks never wear out
  uint32_t bitFlips = 0;
  uint32_t eccBits = 4;
  bool writeProtect = false;
  std::string hubPort;
  std::string inquiryTag;
  std::string inquiryVendor;
  std::string inquiryProduct;
  std::string inquiryRevision;
  uint32_t capacity = 0;               // sectors of LUN 0; 0: no medium
  std::vector<uint8_t> failCommand;    // command prefixes; empty: none
  std::vector<uint8_t> hangCommand;
};

struct StationConfig {
  uint32_t seed = 0;
  bool latency = false;
  AspiMode aspi = AspiMode::Present;
  uint32_t aspiAdapters = 0;           // 0: enough for the disks, at least 1
  std::vector<DiskConfig> disks;       // in plug order
};

std::optional<StationConfig> ParseStationConfig(const platform::IniFile& ini, std::string* error);

// `name` inside `folder`, matched without regard to case; `folder / name` when there is none.
std::filesystem::path FindNoCase(const std::filesystem::path& folder, std::string_view name);

// Blank-separated hexadecimal bytes, as in "FF 02"; nullopt when a token is not a byte.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text);

}  // namespace zql::flashsim
