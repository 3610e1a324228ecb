// The handler peer's reading of the program's replies.
#include "fuzz/fuzz_support.h"
#include "tools/handler_peer/handler_peer.h"

using namespace zql::tools;

// Looks for a test-done reply in the input and decodes each of its site fields, then gives the raw
// text to the field decoder and its start to the mask reader, reply or not.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = zql::fuzz::AsText(data, size);
  if (auto fields = FindTestDone(text)) {
    for (size_t site = 0; site < fields->size(); ++site) {
      if (auto code = DecodeResultField((*fields)[site])) (void)ResultText(*code);
      (void)PortResultLine(site, true, (*fields)[site]);
    }
  }
  (void)DecodeResultField(text);
  (void)ProgramSiteMask(text.substr(0, kStartMaskChars));
  return 0;
}
