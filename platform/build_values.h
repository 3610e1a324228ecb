// Values the programs had built in (vendor ids, brand strings, scramble keys, default
// passwords) live in one file, config/build-values.ini, read by every tool and by the emulator.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_file.h"

namespace zql::platform {

class BuildValues {
 public:
  BuildValues() = default;
  explicit BuildValues(IniFile ini) : ini_(std::move(ini)) {}

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string GetString(std::string_view section, std::string_view key, std::string_view fallback = {}) const;
  // Decimal, or hexadecimal with a 0x prefix.
  uint32_t GetNumber(std::string_view section, std::string_view key, uint32_t fallback = 0) const;
  // Blank- or comma-separated hexadecimal bytes ("5A 3C 01").
  std::vector<uint8_t> GetBytes(std::string_view section, std::string_view key) const;

 private:
  IniFile ini_;
};

// The file used: $ZQL_BUILD_VALUES, else build-values.ini beside the program or in
// ../config from it, else the one of the source tree the program was built from.
std::filesystem::path BuildValuesPath();
const BuildValues& GetBuildValues();
// Tests: read another file (empty path: find it again).
void ReloadBuildValues(const std::filesystem::path& path = {});

}  // namespace zql::platform
