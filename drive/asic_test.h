// The controller's self-test: the sum of its mask ROM against the value of its chip code, and
// its RAM windows written and read back.
#pragma once
#include <cstdint>

namespace zql::drive {

// The sum a chip code's ROM must have, from [RomSums] of the build values; kNoRomSum for a chip
// code that has none there.
constexpr uint32_t kNoRomSum = 0xFFFFFFFFu;
uint32_t ExpectedRomSum(uint8_t chipCode);

}  // namespace zql::drive
