// Two flashes on one byte-interleaved bus: the controller moves the same page of two blocks at
// once, one byte of each in turn. A pair's transfer holds the two pages, data and spare alike,
// interleaved: even bytes from the first half, odd bytes from the second.
#pragma once
#include <cstdint>
#include <span>

namespace zql::flashsim {

// `out` takes a.size() + b.size() bytes; the halves are of one size.
void InterleavePair(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t> out);
// The reverse: `in` holds at least a.size() + b.size() bytes.
void SplitPair(std::span<const uint8_t> in, std::span<uint8_t> a, std::span<uint8_t> b);

}  // namespace zql::flashsim
