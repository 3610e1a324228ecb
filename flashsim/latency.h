// Times of the latency model ([station] latency = on): every command pays the USB round trip,
// and the flash work it does pays the part's page read, page program and block erase times.
#pragma once
#include <cstdint>

namespace zql::flashsim {

struct FlashTimes {
  uint32_t pageReadUs;
  uint32_t pageProgramUs;
  uint32_t blockEraseUs;
};

constexpr uint32_t kCommandOverheadUs = 500;
constexpr FlashTimes kSingleLevelTimes{50, 300, 2000};
constexpr FlashTimes kMultiLevelTimes{80, 900, 3500};

}  // namespace zql::flashsim
