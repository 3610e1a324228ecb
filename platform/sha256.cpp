/*
 * Computes SHA-256 over data that arrives in pieces, and builds HMAC, PBKDF2 and a comparison of
 * secrets on top of it. Update gathers bytes in a 64-byte buffer and hands each full block to
 * Compress, which folds it into the state; Finish pads, writes the digest and resets the object.
 * HmacKey keeps two hash objects that have already taken in the key, and copies them for each
 * message. Pbkdf2HmacSha256 repeats that step once per round, which is where the copies save work.
 */
#include "platform/sha256.h"

#include <algorithm>

#include "platform/bytes.h"

namespace zql::platform {

namespace {

constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kLengthFieldSize = 8;
constexpr uint8_t kPadFirstByte = 0x80;
constexpr uint8_t kHmacInnerPad = 0x36;
constexpr uint8_t kHmacOuterPad = 0x5c;

// n must stay within 1 to 31, as a shift by 32 is undefined; the plain >> in the schedule below is
// a real shift, not a rotation.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256() { Reset(); }

void Sha256::Reset() {
  state_ = kInitialState;
  buffer_.fill(0);
  buffered_ = 0;
  totalBytes_ = 0;
}

// Reads 64 bytes at `block` as big-endian words, whatever the machine's byte order, and updates
// state_ only; the caller looks after buffered_.
void Sha256::Compress(const uint8_t* block) {
  std::array<uint32_t, 64> w{};
  for (size_t i = 0; i < 16; ++i) w[i] = GetBe32(block + 4 * i);
  for (size_t i = 16; i < 64; ++i) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (size_t i = 0; i < 64; ++i) {
    uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
    uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    // The order matters: each word takes its neighbour's old value before that neighbour is
    // overwritten, and e needs the old d.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The working words are added to the state from before the block, modulo 2^32, which chains one
  // block to the next.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

// Between calls buffered_ stays below 64, because a full buffer is compressed at once. With an
// empty buffer, 100 bytes compress one block and leave 36 waiting. Splitting a message over
// several calls does not change the digest.
void Sha256::Update(std::span<const uint8_t> bytes) {
  totalBytes_ += bytes.size();
  size_t at = 0;
  while (at < bytes.size()) {
    size_t take = std::min(kSha256BlockSize - buffered_, bytes.size() - at);
    std::copy_n(bytes.data() + at, take, buffer_.data() + buffered_);
    buffered_ += take;
    at += take;
    if (buffered_ == kSha256BlockSize) {
      Compress(buffer_.data());
      buffered_ = 0;
    }
  }
}

void Sha256::Update(std::string_view text) { Update(AsBytes(text)); }

// The length is taken from totalBytes_, and the padding goes straight into the buffer rather than
// through Update, so it is not counted as message.
Sha256Digest Sha256::Finish() {
  uint64_t bitLength = totalBytes_ * 8;
  // There is room for this byte, since Update never leaves the buffer full.
  buffer_[buffered_++] = kPadFirstByte;
  // The length needs the last 8 bytes of a block. With 55 bytes waiting, the marker makes 56 and
  // the length still fits; with 56 it makes 57, so this block is closed with zeros and the length
  // goes into another one.
  if (buffered_ > kSha256BlockSize - kLengthFieldSize) {
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
    Compress(buffer_.data());
    buffered_ = 0;
  }
  std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
  uint8_t* length = buffer_.data() + kSha256BlockSize - kLengthFieldSize;
  PutBe32(length, static_cast<uint32_t>(bitLength >> 32));
  PutBe32(length + 4, static_cast<uint32_t>(bitLength));
  Compress(buffer_.data());

  Sha256Digest digest{};
  for (size_t i = 0; i < state_.size(); ++i) PutBe32(digest.data() + 4 * i, state_[i]);
  // Leaves the object ready for a new message, with no bytes of the old one in its buffer.
  Reset();
  return digest;
}

Sha256Digest Sha256::Of(std::span<const uint8_t> bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Finish();
}

Sha256Digest Sha256::Of(std::string_view text) { return Of(AsBytes(text)); }

namespace {

// HMAC with the two padded key blocks already absorbed, so that PBKDF2 hashes only its own
// bytes in every round.
class HmacKey {
 public:
  explicit HmacKey(std::span<const uint8_t> key) {
    std::array<uint8_t, kSha256BlockSize> block{};
    // A key longer than one block is replaced by its 32-byte digest; a shorter one is used as it
    // is. Either way the rest of the block stays zero.
    if (key.size() > kSha256BlockSize) {
      Sha256Digest d = Sha256::Of(key);
      std::copy(d.begin(), d.end(), block.begin());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<uint8_t, kSha256BlockSize> pad{};
    for (size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ kHmacInnerPad;
    inner_.Update(pad);
    for (size_t i = 0; i < kSha256BlockSize; ++i) pad[i] = block[i] ^ kHmacOuterPad;
    outer_.Update(pad);
  }

  // Works on copies, so the stored key states stay unchanged and one HmacKey can serve many
  // messages. The two spans are hashed as if joined, which spares the caller a buffer for salt
  // plus index.
  Sha256Digest Mac(std::span<const uint8_t> first, std::span<const uint8_t> second = {}) const {
    Sha256 inner = inner_;
    inner.Update(first);
    inner.Update(second);
    Sha256Digest innerDigest = inner.Finish();
    Sha256 outer = outer_;
    outer.Update(innerDigest);
    return outer.Finish();
  }

 private:
  Sha256 inner_;
  Sha256 outer_;
};

}  // namespace

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacKey(key).Mac(message);
}

std::vector<uint8_t> Pbkdf2HmacSha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                      uint32_t iterations, size_t length) {
  HmacKey prf(password);
  uint32_t rounds = std::max<uint32_t>(iterations, 1);
  std::vector<uint8_t> out;
  out.reserve(length);
  // Each pass yields up to 32 bytes under its own big-endian index, starting at 1. A length of 40
  // takes all 32 bytes of block 1 and 8 of block 2; a length of 0 gives an empty result.
  for (uint32_t blockIndex = 1; out.size() < length; ++blockIndex) {
    std::array<uint8_t, 4> index{};
    PutBe32(index.data(), blockIndex);
    Sha256Digest u = prf.Mac(salt, index);
    Sha256Digest t = u;
    // Starts at 1 because the Mac over salt and index was already the first round. Each later
    // round hashes the previous result, and t gathers the XOR of them all.
    for (uint32_t r = 1; r < rounds; ++r) {
      u = prf.Mac(u);
      for (size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
    }
    size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Every byte of the longer side is visited; the shorter side reads as zeros past its end and
  // the length difference is folded in, so a prefix never compares equal.
  size_t n = std::max(a.size(), b.size());
  // Bits are only ever added to diff, so this 1 survives the loop: {5} and {5, 0} differ in no
  // visited byte, yet compare unequal.
  uint8_t diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = i < a.size() ? a[i] : 0;
    uint8_t y = i < b.size() ? b[i] : 0;
    diff |= static_cast<uint8_t>(x ^ y);
  }
  return diff == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) { return ConstantTimeEqual(AsBytes(a), AsBytes(b)); }

// A view of the same memory, not a copy; the text must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace zql::platform
