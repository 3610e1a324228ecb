// SHA-1, written from the published standard. The disks of one controller family keep the hash
// of a scrambled password in their password block, so the tools must produce it byte for byte;
// nothing new should use it to protect anything.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zql::platform {

inline constexpr size_t kSha1DigestSize = 20;

using Sha1Digest = std::array<uint8_t, kSha1DigestSize>;

// The digest of a whole message, in the standard byte order.
Sha1Digest Sha1(std::span<const uint8_t> message);

}  // namespace zql::platform
