// INF files: sections of comma-separated fields, quoted texts, integers in any base.
#include "fuzz/fuzz_support.h"
#include "platform/inf_file.h"

using zql::platform::InfFile;

// Parses the same text as INF and as INI, because the INI parse supplies the section and key names
// with which the INF lookups are made.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zql::fuzz::AsText(data, size);
  InfFile inf = InfFile::Parse(text);
  zql::platform::IniFile ini = zql::platform::IniFile::Parse(text);
  for (const std::string& section : ini.Sections()) {
    for (const std::string& key : ini.Keys(section)) {
      (void)inf.HasKey(section, key);
      auto line = inf.FindLine(section, key);
      // The index runs past the end on purpose: a line of 3 entries gives 4, so 0 to 4 are asked,
      // and a key without a line gets 0 to 2.
      size_t fields = line ? line->size() + 1 : 2;
      for (size_t i = 0; i <= fields; ++i) {
        (void)inf.GetIntField(section, key, i);
        (void)inf.GetStringField(section, key, i);
        (void)inf.GetStringField(section, key, i, 3);
      }
    }
  }
  (void)zql::platform::SplitInfFields(text);
  return 0;
}
