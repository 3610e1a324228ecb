// Identities the production tool had built in. They are values of a build, not keys of a
// setting file: they come from config/build-values.ini, section [Production].
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/build_values.h"

namespace zql::settings {

// The version the production programs show and write into their logs, setting packs, card
// information and error slots.
inline constexpr char kToolVersionText[] = "2.103";
inline constexpr std::string_view kToolVersion = kToolVersionText;

struct BuildTimeSettings {
  uint16_t MakerVendorId = 0;     // the controller maker's USB vendor ID
  uint16_t CustomerVendorId = 0;  // selects a customer's serial-number format and LBA test
  uint16_t BrandVendorId = 0;     // an OEM brand's USB vendor ID
  std::string BrandVendorString;  // its vendor string, at most 8 characters
  std::string BrandProductWord;   // its product-line word, at most 16 characters
};

BuildTimeSettings ReadBuildTimeSettings(const platform::BuildValues& values);
// From the file every tool reads.
BuildTimeSettings GetBuildTimeSettings();

}  // namespace zql::settings
