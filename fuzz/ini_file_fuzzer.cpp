// The INI reader under every setting, configuration and station file.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "platform/ini_file.h"

using zql::platform::IniFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zql::fuzz::AsText(data, size);
  IniFile ini = IniFile::Parse(text);
  for (const std::string& section : ini.Sections()) {
    if (!ini.HasSection(section)) std::abort();
    for (const std::string& key : ini.Keys(section)) (void)ini.Get(section, key);
  }
  // What is written back reads back to the same keys and values.
  IniFile again = IniFile::Parse(ini.Serialize());
  for (const std::string& section : ini.Sections()) {
    for (const std::string& key : ini.Keys(section)) {
      if (again.Get(section, key) != ini.Get(section, key)) std::abort();
    }
  }
  ini.Set("fuzz", "key", "value");
  (void)ini.RemoveKey("fuzz", "key");
  (void)zql::platform::OneLine(text);
  (void)zql::platform::Trim(text);
  return 0;
}
