/*
 * Hashes one whole message held in memory. Sha1 copies it into a padded buffer, runs Compress over
 * the 64-byte blocks in order and writes the five state words out big-endian. Each block starts
 * from the state the previous one left, so the order is part of the result.
 */
#include "platform/sha1.h"

#include <vector>

#include "platform/bytes.h"

namespace zql::platform {

namespace {

constexpr size_t kBlockSize = 64;
constexpr size_t kLengthFieldSize = 8;
constexpr uint8_t kPadFirstByte = 0x80;
constexpr size_t kScheduleWords = 80;
constexpr std::array<uint32_t, 5> kInitialState = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
constexpr std::array<uint32_t, 4> kRoundConstants = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// n must be 1 to 31; 0 would shift right by the full 32 bits, which is undefined.
constexpr uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Compress(std::array<uint32_t, 5>& h, const uint8_t* block) {
  std::array<uint32_t, kScheduleWords> w{};
  for (size_t t = 0; t < 16; ++t) w[t] = GetBe32(block + 4 * t);
  for (size_t t = 16; t < kScheduleWords; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (size_t t = 0; t < kScheduleWords; ++t) {
    uint32_t f;
    if (t < 20)
      f = (b & c) | (~b & d);
    else if (t < 40 || t >= 60)
      f = b ^ c ^ d;
    else
      f = (b & c) | (b & d) | (c & d);
    // Uses the old values of a to e, so it comes before the shifting below. t / 20 picks the
    // constant: rounds 40 to 59 use index 2.
    uint32_t temp = Rotl(a, 5) + f + e + kRoundConstants[t / 20] + w[t];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

// The size rounds up to whole blocks: 55 bytes give (55 + 1 + 8 + 63) / 64 = 1 block, 56 give 2,
// and an empty message still gives 1.
Sha1Digest Sha1(std::span<const uint8_t> message) {
  // The padded message: the bytes, 0x80, zeros up to 8 bytes short of a block, the bit length.
  size_t padded = (message.size() + 1 + kLengthFieldSize + kBlockSize - 1) / kBlockSize * kBlockSize;
  std::vector<uint8_t> data(padded, 0);
  std::copy(message.begin(), message.end(), data.begin());
  data[message.size()] = kPadFirstByte;
  uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  PutBe32(data.data() + padded - 8, static_cast<uint32_t>(bits >> 32));
  PutBe32(data.data() + padded - 4, static_cast<uint32_t>(bits));

  std::array<uint32_t, 5> h = kInitialState;
  for (size_t at = 0; at < padded; at += kBlockSize) Compress(h, data.data() + at);
  Sha1Digest digest{};
  for (size_t i = 0; i < h.size(); ++i) PutBe32(digest.data() + 4 * i, h[i]);
  return digest;
}

}  // namespace zql::platform
