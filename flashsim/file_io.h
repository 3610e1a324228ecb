// Small helpers the emulator's file-backed stores share.
#pragma once
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <unistd.h>

namespace zql::flashsim {

// Reads up to n bytes at offset. A file shorter than the request (a sparse image not grown to
// its full size yet) ends the read early: the bytes past its end are left as the caller set them.
inline bool PreadAll(int fd, uint8_t* p, size_t n, uint64_t offset, size_t* got = nullptr) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  if (got) *got = done;
  return true;
}

inline bool PwriteAll(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
inline std::optional<uint64_t> ParseNumber(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace zql::flashsim
