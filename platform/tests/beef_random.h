// A random source whose secure bytes run EF BE EF BE ...: a serial number drawn from it is 0xBEEF,
// so that the tests of a station without a carried serial know the number it starts from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/clock.h"

namespace zql::testrandom {

inline constexpr uint32_t kBeefSerial = 0xBEEF;

class BeefRandom : public platform::Random {
 public:
  void FillSecure(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? 0xEF : 0xBE;
  }
  uint32_t Next() override { return 0; }
};

}  // namespace zql::testrandom
