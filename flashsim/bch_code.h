// The emulated controller's error-correcting code: a binary BCH code over GF(2^13) that corrects
// up to t changed bits of a message (one sector: its 512 data bytes and its 16 spare bytes) with
// 13t parity bits. Message and parity together stay below 8,191 bits, the length of the code.
//
// Bits run most significant first through the message and then through the parity, so parity
// bit 0 is the top bit of parity byte 0. Encoding runs a byte at a time through a table; decoding
// first recomputes the parity and only when it differs works out the syndromes, the error locator
// (Berlekamp-Massey) and the error places (Chien search). Every read and program of the emulated
// flash runs each sector through the remainder, so whole eight-byte words go through eight tables
// at once (as table-driven CRCs do) and only a message's last few bytes one at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zql::flashsim {

class BchCode {
 public:
  static constexpr uint32_t kFieldBits = 13;
  static constexpr uint32_t kFieldOrder = (1u << kFieldBits) - 1;  // nonzero elements: 8,191
  static constexpr uint32_t kMaxStrength = 24;

  // The code of strength t (1 to kMaxStrength) for messages of `messageBytes` bytes; built once
  // per pair and shared (the tables are read-only).
  static std::shared_ptr<const BchCode> Of(uint32_t t, size_t messageBytes);

  uint32_t strength() const { return t_; }
  size_t messageBytes() const { return messageBytes_; }
  uint32_t ParityBits() const { return parityBits_; }
  size_t ParityBytes() const { return (parityBits_ + 7) / 8; }

  // `parity` takes ParityBytes() bytes; the bits past ParityBits() are 0.
  void Encode(std::span<const uint8_t> message, std::span<uint8_t> parity) const;

  // Corrects `message` and `parity` in place. The changed bits found (0: the parity holds), or
  // -1 when more bits changed than the code can place; then nothing is touched.
  int Decode(std::span<uint8_t> message, std::span<uint8_t> parity) const;

  // The generator polynomial's coefficients, lowest degree first (for tests).
  const std::vector<uint8_t>& Generator() const { return generator_; }

  BchCode(uint32_t t, size_t messageBytes);

 private:
  static constexpr size_t kMaxWords = (kMaxStrength * kFieldBits + 63) / 64;
  static constexpr size_t kSlices = 8;  // the bytes of a word

  // The parity of `message`, top-aligned in words_ words (the first the most significant).
  void ComputeRemainder(std::span<const uint8_t> message, uint64_t* rem) const;
  // Runs `message` a byte at a time into the remainder `rem` holds.
  void StepBytes(std::span<const uint8_t> message, uint64_t* rem) const;
  uint32_t Mul(uint32_t a, uint32_t b) const;

  uint32_t t_;
  size_t messageBytes_;
  uint32_t parityBits_ = 0;
  size_t words_ = 0;
  std::vector<uint8_t> generator_;
  std::vector<uint64_t> table_;  // 256 rows of words_ words: a byte's remainder, top-aligned
  // kSlices × 256 rows of words_ words: what byte j of the top word (j = 0 the highest) leaves
  // after the remainder has moved a whole word on
  std::vector<uint64_t> slices_;
  std::vector<uint16_t> exp_;     // 2 × kFieldOrder entries
  std::vector<uint16_t> log_;
};

}  // namespace zql::flashsim
