// A page that a test expects an encoder to give, written out by hand field by field, and the
// check that names the first byte that differs. A test's own page type derives from it and
// fills what every page of its layout carries (data fill, tag) in its constructor.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace zql::engines::testing {

template <typename Derived, size_t kBytes, size_t kDataBytes>
struct ExpectedPage {
  std::array<uint8_t, kBytes> page{};

  Derived& At(size_t offset, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), page.begin() + offset);
    return Self();
  }
  Derived& Fill(size_t from, size_t to, uint8_t v) {
    std::fill(page.begin() + from, page.begin() + to, v);
    return Self();
  }
  Derived& Copy(size_t from, size_t bytes, size_t to) {
    std::copy_n(page.begin() + from, bytes, page.begin() + to);
    return Self();
  }
  // The first `record` bytes repeated over the data area.
  Derived& Repeat(size_t record) {
    for (size_t at = record; at < kDataBytes; at += record) std::copy_n(page.begin(), record, page.begin() + at);
    return Self();
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

template <typename Derived, size_t kBytes, size_t kDataBytes>
void ExpectPage(const std::array<uint8_t, kBytes>& got, const ExpectedPage<Derived, kBytes, kDataBytes>& want) {
  for (size_t i = 0; i < kBytes; ++i) {
    if (got[i] != want.page[i]) {
      ADD_FAILURE() << "first difference at byte " << i << ": " << int{got[i]} << " instead of " << int{want.page[i]};
      return;
    }
  }
}

}  // namespace zql::engines::testing
