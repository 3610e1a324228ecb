// The names start-up reads in its folders to find the temporary files of writers that ended.
#include "fuzz/fuzz_support.h"
#include "platform/file_replace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(zql::fuzz::AsText(data, size));
  if (auto writer = zql::platform::ReplacementWriter(name)) {
    // What it reads back is the writer the name was made with.
    if (*writer <= 0) std::abort();
    const std::string remade = zql::platform::ReplacementName("x", *writer, 0).string();
    if (zql::platform::ReplacementWriter(remade) != writer) std::abort();
  }
  return 0;
}
