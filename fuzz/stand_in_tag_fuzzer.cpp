// The emulated 0xBx controller's reader of the tag of the RAM code a host downloads: the program
// it names and its controller-code name. A tag that reads is made again from what was read and
// must read back the same.
#include <cstdio>
#include <cstdlib>
#include <span>

#include "flashsim/stand_in_code.h"

namespace {

void RequireTag(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "stand-in tag: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zql::flashsim;
  const auto tag = ReadStandInTag(std::span<const uint8_t>(data, size));
  if (!tag) return 0;
  RequireTag(tag->codeName.size() < 16, "a code name longer than its field");
  RequireTag(tag->program == StandInProgram::Sorting || !tag->codeName.empty(), "an MP code without a name");
  const auto again = ReadStandInTag(MakeStandInImage(*tag, size));
  RequireTag(again && again->program == tag->program && again->codeName == tag->codeName, "the tag does not round-trip");
  return 0;
}
