// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256, written from the published standards for the
// few places that keep a secret as a salted hash (the supervisor password). Nothing here is
// fast; it only has to be right and free of outside libraries.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zql::platform {

inline constexpr size_t kSha256DigestSize = 32;
inline constexpr size_t kSha256BlockSize = 64;

using Sha256Digest = std::array<uint8_t, kSha256DigestSize>;

class Sha256 {
 public:
  Sha256();
  void Update(std::span<const uint8_t> bytes);
  void Update(std::string_view text);
  // Ends the message; the object starts over afterwards.
  Sha256Digest Finish();

  static Sha256Digest Of(std::span<const uint8_t> bytes);
  static Sha256Digest Of(std::string_view text);

 private:
  void Reset();
  void Compress(const uint8_t* block);

  std::array<uint32_t, 8> state_{};
  std::array<uint8_t, kSha256BlockSize> buffer_{};
  size_t buffered_ = 0;
  uint64_t totalBytes_ = 0;
};

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// The derived key of `length` bytes; `iterations` of 0 counts as 1.
std::vector<uint8_t> Pbkdf2HmacSha256(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                      uint32_t iterations, size_t length);

// Equal contents, in a time that depends on the longer length only, not on where (or whether)
// the two differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

std::span<const uint8_t> AsBytes(std::string_view text);

}  // namespace zql::platform
