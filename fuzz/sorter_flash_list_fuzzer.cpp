// The sorting tool's flash list: the parser of its lines, the choice of a line by index, and a line
// taken as the forced one, whose ID bytes the port flow hands to the engines.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "sorter/flash_identify.h"
#include "sorter/flash_list.h"

using namespace zql::sorter;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zql::fuzz::AsText(data, size);
  for (const FlashListEntry& e : ParseFlashList(text, [](std::string_view) {})) {
    if (e.idCount < 0 || static_cast<size_t>(e.idCount) > kFlashListIdMax || e.ceCount < 0) std::abort();
  }
  for (int index : {0, 1, 3}) {
    FlashChoiceTexts t = FlashChoiceFromText(text, index, "auto");
    if (t.flashId.size() > kFlashIdTextMax || t.flash.size() > kFlashListLineMax) std::abort();
    (void)ShownFlashId(t.flashId);
  }
  for (const std::string& line : FlashListLines(text)) {
    if (auto forced = ParseForcedFlashLine(line); forced && forced->flash && forced->flash->ceCount < 0) std::abort();
  }
  auto file = zql::fuzz::WriteScratch("FlashList9930.INI", text);
  if (auto line = ReadFlashListEntry(file, 1); line && line->size() > kForcedLineMax) std::abort();
  return 0;
}
