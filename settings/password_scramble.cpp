/*
 * Mixes fixed-size passwords and hints in place, using tables read from the build values. Each
 * password entry point fills a 20-byte work buffer from the password and hands both to Scramble,
 * which permutes the buffer, shifts its words and folds the result back into the password bytes.
 * The hint functions share one adder and differ only in key, size and sign, so scrambling and
 * unscrambling read the same table. Nothing is cached here: a call loads its tables again.
 */
#include "settings/password_scramble.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/build_values.h"
#include "platform/bytes.h"

namespace zql::settings {
namespace {

constexpr std::string_view kScrambleSection = "PasswordScramble";
constexpr std::string_view kHintSection = "HintScramble";
constexpr std::string_view kHintKey32 = "Offsets";
constexpr std::string_view kHintKey64 = "Offsets64";
constexpr size_t kScramblePairs = 10;
constexpr size_t kScrambleWords = kScrambledPasswordSize / 4;
constexpr uint8_t kBlank = ' ';

using Work = std::array<uint8_t, kScrambledPasswordSize>;

struct ScrambleValues {
  std::vector<uint8_t> pairs;
  std::array<uint32_t, kScrambleWords> constants{};
  std::array<bool, kScrambleWords> subtract{};
  Work pattern{};
};

// Parses up to five numbers out of one text. Base 0 lets strtoul take decimal, 0x hexadecimal and
// leading-zero octal, and blanks separate the numbers: "1 0x10" gives 1, 16, 0, 0, 0. Parsing
// stops at the first thing that is not a number, which leaves the remaining words 0.
std::array<uint32_t, kScrambleWords> Numbers(std::string_view key) {
  std::array<uint32_t, kScrambleWords> out{};
  const std::string text = platform::GetBuildValues().GetString(kScrambleSection, key);
  const char* p = text.c_str();
  for (uint32_t& value : out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 0);
    if (end == p) break;
    value = static_cast<uint32_t>(v);
    p = end;
  }
  return out;
}

ScrambleValues LoadScramble(bool second) {
  const platform::BuildValues& values = platform::GetBuildValues();
  ScrambleValues s;
  s.pairs = values.GetBytes(kScrambleSection, second ? "Pairs2" : "Pairs");
  s.constants = Numbers(second ? "Constants2" : "Constants");
  if (second) {
    const std::vector<uint8_t> sub = values.GetBytes(kScrambleSection, "Subtract2");
    // Bounded by both lengths: a short list leaves the remaining words added, a long one is cut.
    for (size_t i = 0; i < std::min(sub.size(), s.subtract.size()); ++i) s.subtract[i] = sub[i] != 0;
    const std::vector<uint8_t> pattern = values.GetBytes(kScrambleSection, "Pattern2");
    std::copy_n(pattern.begin(), std::min(pattern.size(), s.pattern.size()), s.pattern.begin());
  }
  return s;
}

// Takes `work` by value, so the swaps and word shifts happen on a private copy.
void Scramble(PasswordSpan password, Work work, const ScrambleValues& s) {
  // Pairs apply in order, so a position named twice moves twice. Entries after the tenth pair and
  // an odd last index are ignored.
  for (size_t i = 0; i + 1 < s.pairs.size() && i / 2 < kScramblePairs; i += 2) {
    // An index of 20 or more drops its whole pair, which keeps the swap inside the buffer.
    if (s.pairs[i] < work.size() && s.pairs[i + 1] < work.size()) std::swap(work[s.pairs[i]], work[s.pairs[i + 1]]);
  }
  for (size_t w = 0; w < kScrambleWords; ++w) {
    const uint32_t v = GetLe32(&work[4 * w]);
    PutLe32(&work[4 * w], s.subtract[w] ? v - s.constants[w] : v + s.constants[w]);
  }
  // The sum is taken after the swaps and constants. Subtracting work[i] leaves the other 19 bytes,
  // modulo 256: with a sum of 300, a work byte of 10 and a password byte of 5, the result is 295,
  // stored as 39.
  uint32_t sum = 0;
  for (uint8_t b : work) sum += b;
  for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<uint8_t>(password[i] + sum - work[i]);
}

// Gives 20 when there is no zero byte, so copying this many bytes always fits the work buffer.
size_t TextLength(PasswordSpan password) {
  return static_cast<size_t>(std::find(password.begin(), password.end(), 0) - password.begin());
}

template <size_t N>
std::array<uint8_t, N> HintOffsets(std::string_view key) {
  std::array<uint8_t, N> offsets{};
  const std::vector<uint8_t> values = platform::GetBuildValues().GetBytes(kHintSection, key);
  std::copy_n(values.begin(), std::min(values.size(), offsets.size()), offsets.begin());
  return offsets;
}

template <size_t N>
void AddOffsets(std::span<uint8_t, N> bytes, std::string_view key, int sign) {
  const auto offsets = HintOffsets<N>(key);
  // The arithmetic runs in int and the cast wraps it: 3 - 5 is stored as 254, and adding 5 again
  // gives 259, stored as 3.
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<uint8_t>(bytes[i] + sign * offsets[i]);
}

}  // namespace

void ScramblePassword(PasswordSpan password, uint8_t chipCode) {
  Work work{};
  if (chipCode >= kFirstTextOnlyScrambleChip) {
    // With blanks behind the text, bytes after the first zero do not reach the work buffer; in the
    // other branch they do.
    work.fill(kBlank);
    std::copy_n(password.begin(), TextLength(password), work.begin());
  } else {
    std::copy(password.begin(), password.end(), work.begin());
  }
  Scramble(password, work, LoadScramble(false));
}

void TransformPassword(PasswordSpan password) {
  Work work{};
  std::copy(password.begin(), password.end(), work.begin());
  Scramble(password, work, LoadScramble(false));
}

void ScramblePassword2(PasswordSpan password) {
  const ScrambleValues values = LoadScramble(true);
  // Text overwrites the front of the pattern and the pattern's tail stays, so a full 20-character
  // password replaces it entirely.
  Work work = values.pattern;
  std::copy_n(password.begin(), TextLength(password), work.begin());
  Scramble(password, work, values);
}

void ScrambleHint32(std::span<uint8_t, kHintScramble32Size> bytes) { AddOffsets(bytes, kHintKey32, 1); }
void UnscrambleHint32(std::span<uint8_t, kHintScramble32Size> bytes) { AddOffsets(bytes, kHintKey32, -1); }
void ScrambleHint64(std::span<uint8_t, kHintScramble64Size> bytes) { AddOffsets(bytes, kHintKey64, 1); }
void UnscrambleHint64(std::span<uint8_t, kHintScramble64Size> bytes) { AddOffsets(bytes, kHintKey64, -1); }

}  // namespace zql::settings
