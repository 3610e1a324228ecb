// station.ini: written by hand to rehearse a line or reproduce a field failure.
#include "flashsim/station_config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zql::fuzz::AsText(data, size);
  std::string error;
  (void)zql::flashsim::ParseStationConfig(zql::platform::IniFile::Parse(text), &error);
  (void)zql::flashsim::ParseHexBytes(text);
  return 0;
}
