#include "flashsim/file_io.h"
#include "flashsim/controller_rom.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr std::string_view kRomSumsSection = "RomSums";
constexpr char kRangeMark = '-';
constexpr uint32_t kByteMax = 0xFF;
// Fixed, so that the image follows the chip code alone.
constexpr uint64_t kRomConstant = 0x524F4D2D494D4147ull;
// The byte `fault` changes: on page 2, which every ROM sums.
constexpr uint32_t kFaultPage = 2;
// The 0xBx controllers: the sorting tool sums their even pages below 64, the production tool
// every even page; the even pages from 64 are zero, so that both readings give the one sum.
constexpr uint8_t kFirstShortSumChip = 0xB0;
constexpr uint8_t kLastShortSumChip = 0xBF;
constexpr uint32_t kShortSumPages = 64;
constexpr uint32_t kFaultOffset = 0x11;
constexpr uint8_t kFaultBits = 0x01;

// Pseudo-random bytes, eight from each mixed counter value.
class ByteStream {
 public:
  explicit ByteStream(uint64_t base) : base_(base) {}

  static uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }

  uint32_t Next() {
    if (left_ == 0) {
      word_ = Mix(base_ ^ counter_++);
      left_ = 8;
    }
    uint32_t b = static_cast<uint32_t>(word_ & 0xFF);
    word_ >>= 8;
    --left_;
    return b;
  }

 private:
  uint64_t base_;
  uint64_t counter_ = 0;
  uint64_t word_ = 0;
  uint32_t left_ = 0;
};

std::string StripValueComment(std::string_view v) {
  size_t semi = v.find(';');
  return platform::Trim(v.substr(0, semi));
}

}  // namespace

bool FindRomSum(const platform::IniFile& buildValues, uint8_t chip, std::optional<uint32_t>* sum,
                std::string* error) {
  sum->reset();
  std::string namedBy;
  for (const std::string& key : buildValues.Keys(kRomSumsSection)) {
    std::string_view k = key;
    size_t mark = k.find(kRangeMark);
    auto first = ParseNumber(platform::Trim(k.substr(0, mark)));
    auto last = mark == std::string_view::npos ? first : ParseNumber(platform::Trim(k.substr(mark + 1)));
    if (!first || !last || *first > *last || *last > kByteMax) {
      if (error) *error = FormatText("[RomSums] %s: expected a chip code or a range \"first-last\"", {key});
      return false;
    }
    auto text = StripValueComment(buildValues.Get(kRomSumsSection, key).value_or(""));
    auto value = ParseNumber(text);
    if (!value || *value > UINT32_MAX) {
      if (error) *error = FormatText("[RomSums] %s: expected a 32-bit number, found \"%s\"", {key, text});
      return false;
    }
    if (chip < *first || chip > *last) continue;
    if (sum->has_value()) {
      if (error) *error = FormatText("[RomSums] %s and %s both name chip code 0x%02X", {namedBy, key, chip});
      return false;
    }
    *sum = static_cast<uint32_t>(*value);
    namedBy = key;
  }
  return true;
}

std::vector<uint8_t> MakeRomImage(uint8_t chip, uint32_t pages, std::optional<uint32_t> sum, bool fault) {
  std::vector<uint8_t> image(static_cast<size_t>(pages) * kRomPageSize);
  ByteStream random(ByteStream::Mix(kRomConstant ^ chip));
  for (auto& b : image) b = static_cast<uint8_t>(random.Next());

  if (sum) {
    uint32_t summed = pages;
    if (chip >= kFirstShortSumChip && chip <= kLastShortSumChip && pages > kShortSumPages) {
      summed = kShortSumPages;
      for (uint32_t p = summed; p < pages; p += 2) {
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(p * kRomPageSize), kRomPageSize, 0);
      }
    }
    // The summed bytes, in order: every byte of pages 0, 2, 4 …
    const uint64_t count = static_cast<uint64_t>((summed + 1) / 2) * kRomPageSize;
    auto at = [&](uint64_t j) -> uint8_t& {
      return image[(j / kRomPageSize) * 2 * kRomPageSize + j % kRomPageSize];
    };
    // Pairs of bytes around the mean, mirrored so that each pair adds up to twice the mean,
    // then the remainder as single steps spread over the pages. The width leaves room for the
    // step, so that no byte leaves 0..255.
    const uint64_t target = std::min<uint64_t>(*sum, count * kByteMax);
    const uint32_t mean = static_cast<uint32_t>(target / count);
    const uint64_t rest = target % count;
    const uint32_t width = mean >= kByteMax - 1 ? 0 : std::min(mean, kByteMax - 1 - mean);
    for (uint64_t j = 0; j < count; j += 2) {
      uint32_t r = random.Next() % (2 * width + 1);
      at(j) = static_cast<uint8_t>(mean - width + r);
      at(j + 1) = static_cast<uint8_t>(mean + width - r);
    }
    for (uint64_t k = 0; k < rest; ++k) ++at(k * count / rest);
  }
  if (fault) image[kFaultPage * kRomPageSize + kFaultOffset] ^= kFaultBits;
  return image;
}

}  // namespace zql::flashsim
