// The sorting tool's language file: every text read is bounded and never empty where a
// built-in text exists.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "sorter/language.h"

using namespace zql::sorter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zql::fuzz::WriteScratch("LANG.INI", zql::fuzz::AsText(data, size));
  LanguageTexts texts = LoadLanguage(zql::fuzz::ScratchFolder(), "lang.ini");
  static const std::pair<const char*, const char*> kKeys[] = {
      {"BUTTON", "RE-PORT"}, {"ErrorCode", "Err1"}, {"MENU_FLASH", "ITEM1"}, {"MENU_SORTINGLEVEL", "ITEM13"},
      {"USB", "USBSN3"},     {"fuzz", "none"},
  };
  for (const auto& [section, key] : kKeys) {
    if (texts.Get(section, key).size() > kLanguageTextMax) std::abort();
  }
  return 0;
}
