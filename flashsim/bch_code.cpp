#include "flashsim/bch_code.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/bytes.h"

namespace zql::flashsim {

namespace {

// x^13 + x^4 + x^3 + x + 1, primitive: its root generates the field's 8,191 nonzero elements.
constexpr uint32_t kBchFieldPolynomial = 0x201B;

}  // namespace

std::shared_ptr<const BchCode> BchCode::Of(uint32_t t, size_t messageBytes) {
  static std::mutex mu;
  static std::map<std::pair<uint32_t, size_t>, std::shared_ptr<const BchCode>> made;
  std::lock_guard lock(mu);
  auto& code = made[{t, messageBytes}];
  if (!code) code = std::make_shared<const BchCode>(t, messageBytes);
  return code;
}

BchCode::BchCode(uint32_t t, size_t messageBytes) : t_(t), messageBytes_(messageBytes) {
  if (t < 1 || t > kMaxStrength) throw std::invalid_argument("BCH strength out of range");
  exp_.resize(2 * kFieldOrder);
  log_.assign(kFieldOrder + 1, 0);
  uint32_t x = 1;
  for (uint32_t i = 0; i < kFieldOrder; ++i) {
    exp_[i] = exp_[i + kFieldOrder] = static_cast<uint16_t>(x);
    log_[x] = static_cast<uint16_t>(i);
    x <<= 1;
    if (x & (1u << kFieldBits)) x ^= kBchFieldPolynomial;
  }

  // g(x): the product of the minimal polynomials of a^1 .. a^2t, each conjugate class once (the
  // even powers share the classes of the odd ones).
  std::vector<uint32_t> g{1};  // field coefficients, lowest degree first
  std::vector<bool> taken(kFieldOrder, false);
  for (uint32_t i = 1; i <= 2 * t; i += 2) {
    for (uint32_t j = i; !taken[j]; j = (2 * j) % kFieldOrder) {
      taken[j] = true;
      // g *= (x + a^j)
      std::vector<uint32_t> next(g.size() + 1, 0);
      for (size_t d = 0; d < g.size(); ++d) {
        next[d + 1] ^= g[d];
        next[d] ^= Mul(g[d], exp_[j]);
      }
      g = std::move(next);
    }
  }
  generator_.resize(g.size());
  for (size_t d = 0; d < g.size(); ++d) generator_[d] = static_cast<uint8_t>(g[d]);  // 0 or 1
  parityBits_ = static_cast<uint32_t>(g.size() - 1);
  words_ = (parityBits_ + 63) / 64;
  if (8 * messageBytes + parityBits_ > kFieldOrder) throw std::invalid_argument("BCH message too long");

  // The remainder of each byte value shifted past the parity, top-aligned: bit (r - 1 - q) of the
  // remainder, the coefficient of x^(r-1-q), sits q bits below the top of the first word.
  auto flip = [&](uint64_t* rem, uint32_t q) { rem[q / 64] ^= uint64_t{1} << (63 - q % 64); };
  std::vector<uint64_t> low(words_, 0);  // g(x) without its top term
  for (uint32_t d = 0; d < parityBits_; ++d) {
    if (generator_[d]) flip(low.data(), parityBits_ - 1 - d);
  }
  table_.assign(256 * words_, 0);
  for (uint32_t v = 0; v < 256; ++v) {
    uint64_t* rem = &table_[v * words_];
    for (int bit = 7; bit >= 0; --bit) {
      const bool feedback = ((v >> bit) & 1) != ((rem[0] >> 63) & 1);
      for (size_t w = 0; w < words_; ++w) rem[w] = (rem[w] << 1) | (w + 1 < words_ ? rem[w + 1] >> 63 : 0);
      if (feedback) {
        for (size_t w = 0; w < words_; ++w) rem[w] ^= low[w];
      }
    }
  }
  // A byte fed in k steps before the end of a word is the same as that byte placed k bytes below
  // the top of the remainder, so a word's effect is the sum of its bytes' rows in these tables.
  slices_.assign(kSlices * 256 * words_, 0);
  std::vector<uint64_t> rem(words_);
  const std::vector<uint8_t> zeros(kSlices, 0);
  for (size_t j = 0; j < kSlices; ++j) {
    for (uint32_t v = 0; v < 256; ++v) {
      std::fill(rem.begin(), rem.end(), 0);
      rem[0] = uint64_t{v} << (56 - 8 * j);
      StepBytes(zeros, rem.data());
      std::copy(rem.begin(), rem.end(), &slices_[(j * 256 + v) * words_]);
    }
  }
}

void BchCode::StepBytes(std::span<const uint8_t> message, uint64_t* rem) const {
  if (words_ == 1) {
    for (uint8_t byte : message) rem[0] = (rem[0] << 8) ^ table_[((rem[0] >> 56) ^ byte) & 0xFF];
    return;
  }
  for (uint8_t byte : message) {
    const uint64_t* row = &table_[(((rem[0] >> 56) ^ byte) & 0xFF) * words_];
    for (size_t w = 0; w < words_; ++w) {
      rem[w] = ((rem[w] << 8) | (w + 1 < words_ ? rem[w + 1] >> 56 : 0)) ^ row[w];
    }
  }
}

uint32_t BchCode::Mul(uint32_t a, uint32_t b) const {
  if (a == 0 || b == 0) return 0;
  return exp_[log_[a] + log_[b]];
}

void BchCode::ComputeRemainder(std::span<const uint8_t> message, uint64_t* rem) const {
  std::fill(rem, rem + words_, 0);
  const size_t whole = message.size() / kSlices * kSlices;
  const uint8_t* p = message.data();
  const uint64_t* slices = slices_.data();
  auto wordAt = [p](size_t i) { return uint64_t{GetBe32(p + i)} << 32 | GetBe32(p + i + 4); };
  auto rowOf = [slices](size_t j, uint64_t top, size_t words) {
    return slices + (j * 256 + ((top >> (56 - 8 * j)) & 0xFF)) * words;
  };
  if (words_ == 1) {
    // the usual strengths fit one word: the remainder stays in a register
    uint64_t r = 0;
    for (size_t i = 0; i < whole; i += kSlices) {
      const uint64_t top = r ^ wordAt(i);
      r = *rowOf(0, top, 1) ^ *rowOf(1, top, 1) ^ *rowOf(2, top, 1) ^ *rowOf(3, top, 1) ^ *rowOf(4, top, 1) ^
          *rowOf(5, top, 1) ^ *rowOf(6, top, 1) ^ *rowOf(7, top, 1);
    }
    rem[0] = r;
  } else {
    const size_t words = words_;
    uint64_t next[kMaxWords];
    for (size_t i = 0; i < whole; i += kSlices) {
      const uint64_t top = rem[0] ^ wordAt(i);
      for (size_t w = 0; w + 1 < words; ++w) next[w] = rem[w + 1];
      next[words - 1] = 0;
      for (size_t j = 0; j < kSlices; ++j) {
        const uint64_t* row = rowOf(j, top, words);
        for (size_t w = 0; w < words; ++w) next[w] ^= row[w];
      }
      std::copy(next, next + words, rem);
    }
  }
  StepBytes(message.subspan(whole), rem);
}

void BchCode::Encode(std::span<const uint8_t> message, std::span<uint8_t> parity) const {
  uint64_t rem[kMaxWords];
  ComputeRemainder(message.first(std::min(message.size(), messageBytes_)), rem);
  for (size_t i = 0; i < ParityBytes() && i < parity.size(); ++i) {
    parity[i] = static_cast<uint8_t>(rem[i / 8] >> (56 - 8 * (i % 8)));
  }
}

int BchCode::Decode(std::span<uint8_t> message, std::span<uint8_t> parity) const {
  const size_t parityBytes = ParityBytes();
  if (message.size() < messageBytes_ || parity.size() < parityBytes) return -1;
  uint64_t rem[kMaxWords];
  ComputeRemainder(message.first(messageBytes_), rem);
  // what the message's parity and the stored one differ by is the error's remainder modulo g(x)
  std::vector<uint32_t> degrees;  // of the remainder's set bits
  for (size_t i = 0; i < parityBytes; ++i) {
    uint8_t diff = static_cast<uint8_t>(rem[i / 8] >> (56 - 8 * (i % 8))) ^ parity[i];
    if (i + 1 == parityBytes && parityBits_ % 8 != 0) diff &= static_cast<uint8_t>(0xFF << (8 - parityBits_ % 8));
    for (uint32_t k = 0; k < 8; ++k) {
      if (diff & (0x80 >> k)) degrees.push_back(parityBits_ - 1 - static_cast<uint32_t>(8 * i + k));
    }
  }
  if (degrees.empty()) return 0;

  const uint32_t twoT = 2 * t_;
  std::vector<uint32_t> s(twoT + 1, 0);  // s[i] = e(a^i)
  for (uint32_t i = 1; i <= twoT; ++i) {
    for (uint32_t d : degrees) s[i] ^= exp_[(static_cast<uint64_t>(i) * d) % kFieldOrder];
  }

  // Berlekamp-Massey: the shortest error locator that yields the syndromes
  std::vector<uint32_t> c(twoT + 2, 0), b(twoT + 2, 0), saved;
  c[0] = b[0] = 1;
  uint32_t length = 0, shift = 1, lastDiscrepancy = 1;
  for (uint32_t n = 0; n < twoT; ++n) {
    uint32_t d = s[n + 1];
    for (uint32_t i = 1; i <= length; ++i) d ^= Mul(c[i], s[n + 1 - i]);
    if (d == 0) {
      ++shift;
      continue;
    }
    const uint32_t scale = Mul(d, exp_[kFieldOrder - log_[lastDiscrepancy]]);
    saved = c;
    for (size_t i = 0; i + shift < c.size(); ++i) c[i + shift] ^= Mul(scale, b[i]);
    if (2 * length <= n) {
      length = n + 1 - length;
      b = std::move(saved);
      lastDiscrepancy = d;
      shift = 1;
    } else {
      ++shift;
    }
  }
  if (length == 0 || length > t_) return -1;
  for (size_t i = length + 1; i < c.size(); ++i) {
    if (c[i] != 0) return -1;
  }

  // Chien search over the code's places: a root at a^-j is an error at degree j
  const uint32_t codeBits = static_cast<uint32_t>(8 * messageBytes_) + parityBits_;
  std::vector<int32_t> term(length + 1, -1);  // log of c[i] a^(-ij), -1 for zero
  for (uint32_t i = 1; i <= length; ++i) term[i] = c[i] ? log_[c[i]] : -1;
  std::vector<uint32_t> places;
  for (uint32_t j = 0; j < codeBits && places.size() <= length; ++j) {
    uint32_t sum = 1;
    for (uint32_t i = 1; i <= length; ++i) {
      if (term[i] < 0) continue;
      sum ^= exp_[static_cast<uint32_t>(term[i])];
      term[i] = static_cast<int32_t>((static_cast<uint32_t>(term[i]) + kFieldOrder - i) % kFieldOrder);
    }
    if (sum == 0) places.push_back(j);
  }
  if (places.size() != length) return -1;
  for (uint32_t j : places) {
    if (j < parityBits_) {
      const uint32_t q = parityBits_ - 1 - j;
      parity[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
    } else {
      const uint32_t q = codeBits - 1 - j;
      message[q / 8] ^= static_cast<uint8_t>(0x80 >> (q % 8));
    }
  }
  return static_cast<int>(length);
}

}  // namespace zql::flashsim
