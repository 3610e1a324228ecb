/*
 * Fills the build's identities from the Production section of the build values, cutting the two
 * brand texts to their field lengths; each call of GetBuildTimeSettings reads them anew.
 */
#include "settings/build_time_settings.h"

namespace zql::settings {

namespace {
constexpr const char* kSection = "Production";
constexpr size_t kVendorStringChars = 8;
constexpr size_t kProductWordChars = 16;
}  // namespace

BuildTimeSettings ReadBuildTimeSettings(const platform::BuildValues& values) {
  BuildTimeSettings b;
  b.MakerVendorId = static_cast<uint16_t>(values.GetNumber(kSection, "MakerVendorId"));
  b.CustomerVendorId = static_cast<uint16_t>(values.GetNumber(kSection, "CustomerVendorId"));
  b.BrandVendorId = static_cast<uint16_t>(values.GetNumber(kSection, "BrandVendorId"));
  // substr only cuts: a shorter text keeps its length without padding, and an empty one stays
  // empty.
  b.BrandVendorString = values.GetString(kSection, "BrandVendorString").substr(0, kVendorStringChars);
  b.BrandProductWord = values.GetString(kSection, "BrandProductWord").substr(0, kProductWordChars);
  return b;
}

BuildTimeSettings GetBuildTimeSettings() { return ReadBuildTimeSettings(platform::GetBuildValues()); }

}  // namespace zql::settings
