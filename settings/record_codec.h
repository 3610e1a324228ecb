// Field-by-field codec of the setting records. Each record lists its fields once, in a
// template that an encoder and a decoder walk alike, so that an offset is written down once.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/bytes.h"

namespace zql::settings::codec {

// Texts are zero-terminated inside their field: a field of `width` bytes keeps width - 1
// characters and the rest of it is zero.
class Encoder {
 public:
  explicit Encoder(std::span<uint8_t> out) : out_(out) { std::fill(out_.begin(), out_.end(), uint8_t{0}); }
  void U8(size_t at, uint8_t v) { out_[at] = v; }
  void U16(size_t at, uint16_t v) { PutLe16(&out_[at], v); }
  void U32(size_t at, uint32_t v) { PutLe32(&out_[at], v); }
  void I32(size_t at, int32_t v) { PutLe32(&out_[at], static_cast<uint32_t>(v)); }
  void Text(size_t at, size_t width, const std::string& v) {
    size_t n = std::min(v.size(), width - 1);
    std::copy_n(v.begin(), n, out_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  template <size_t N>
  void Bytes(size_t at, const std::array<uint8_t, N>& v) {
    std::copy(v.begin(), v.end(), out_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  template <size_t N>
  void U32Array(size_t at, const std::array<uint32_t, N>& v) {
    for (size_t i = 0; i < N; ++i) PutLe32(&out_[at + 4 * i], v[i]);
  }

 private:
  std::span<uint8_t> out_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> in) : in_(in) {}
  void U8(size_t at, uint8_t& v) { v = in_[at]; }
  void U16(size_t at, uint16_t& v) { v = GetLe16(&in_[at]); }
  void U32(size_t at, uint32_t& v) { v = GetLe32(&in_[at]); }
  void I32(size_t at, int32_t& v) { v = static_cast<int32_t>(GetLe32(&in_[at])); }
  void Text(size_t at, size_t width, std::string& v) {
    v.clear();
    for (size_t i = 0; i + 1 < width && in_[at + i] != 0; ++i) v += static_cast<char>(in_[at + i]);
  }
  template <size_t N>
  void Bytes(size_t at, std::array<uint8_t, N>& v) {
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(at), N, v.begin());
  }
  template <size_t N>
  void U32Array(size_t at, std::array<uint32_t, N>& v) {
    for (size_t i = 0; i < N; ++i) v[i] = GetLe32(&in_[at + 4 * i]);
  }

 private:
  std::span<const uint8_t> in_;
};

// A fixed-size record's image and the record read back from one, walked by `visit(record, codec)`,
// the record's list of fields.
template <size_t N, typename Record, typename Visit>
std::array<uint8_t, N> EncodeRecord(const Record& record, Visit visit) {
  std::array<uint8_t, N> out{};
  Encoder enc(out);
  visit(record, enc);
  return out;
}

template <typename Record, size_t N, typename Visit>
Record DecodeRecord(std::span<const uint8_t, N> image, Visit visit) {
  Record record;
  Decoder dec(image);
  visit(record, dec);
  return record;
}

}  // namespace zql::settings::codec
