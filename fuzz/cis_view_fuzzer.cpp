// The card information record as the emulated firmware decodes it after a reset. The first byte
// picks the chip code; the rest is the record.
#include "flashsim/cis_view.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  (void)zql::flashsim::ReadCisView({data + 1, size - 1}, data[0]);
  return 0;
}
