/*
 * Builds 13-character serials and advances the counter behind two of the formats.
 * TakeSortingSerial is the way in: for a counted format it lets the counter call back for the text
 * and the next value together, for the others it makes the text directly. SerialRandom is one
 * generator shared by the workers, so its draws are locked.
 */
#include "sorter/serial_number.h"

#include <array>

#include "platform/text_format.h"

namespace zql::sorter {

namespace {

constexpr int kDateFormat = 0;
constexpr int kRandomFormat = 1;
constexpr int kFixedFormat = 2;
constexpr int kPrefixFormat = 3;
constexpr size_t kRandomLowByteAt = 11;

bool Counted(int format) { return format == kDateFormat || format == kPrefixFormat; }

}  // namespace

SerialRandom::SerialRandom(platform::Random& osSource) {
  // 2496 bytes, four for each of the generator's 624 state words, so the seed is as large as the
  // state it fills.
  std::array<uint8_t, 4 * std::mt19937::state_size> seed{};
  osSource.FillSecure(seed);
  std::array<uint32_t, std::mt19937::state_size> words{};
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = seed[4 * i] | seed[4 * i + 1] << 8 | seed[4 * i + 2] << 16 | static_cast<uint32_t>(seed[4 * i + 3]) << 24;
  std::seed_seq seq(words.begin(), words.end());
  gen_.seed(seq);
}

// The lock is needed because workers draw at once and each draw changes the generator's state.
uint32_t SerialRandom::Next16() {
  std::lock_guard lock(mu_);
  return gen_() & 0xFFFF;
}

std::string SortingSerialText(const SortingSerialRequest& r, uint32_t sn, const platform::LocalTime& now,
                              SerialRandom& random) {
  const int year = now.year % 100;
  switch (r.format) {
    case kDateFormat:
      // Ten digits of date and time and three hexadecimal digits make 13; the mask keeps the
      // counter to those three.
      return FormatText("%02d%02d%02d%02d%02d%03X", {year, now.month, now.day, now.hour, now.minute, sn & kDateSerialMask});
    case kRandomFormat: {
      std::string text = FormatText("%04X%04X%04X", {random.Next16(), random.Next16(), random.Next16()});
      // Cuts 12 hexadecimal digits to 11, and the two appended below make 13.
      text.resize(kRandomLowByteAt);
      return text + FormatText("%02X", {random.Next16() & 0xFF});
    }
    case kFixedFormat: {
      std::string text = r.fixed.substr(0, kSortingSerialChars);
      // Pads on the left: "AB12" becomes "000000000AB12".
      return std::string(kSortingSerialChars - text.size(), '0') + text;
    }
    case kPrefixFormat: {
      std::string text = FormatText("%013u", {sn});
      // Overwrites the leading digits and keeps the length: "ABC" with counter 42 gives
      // "ABC0000000042". A long prefix hides high digits of the counter.
      const std::string prefix = r.prefix.substr(0, text.size());
      return text.replace(0, prefix.size(), prefix);
    }
    default:
      // The port takes one character: ports from 10 on go past '9', 10 giving ':'.
      return FormatText("%02d%02d%02d%02d%02d%02d%c", {year, now.month, now.day, now.hour, now.minute, now.second,
                                                       static_cast<char>('0' + r.portIndex)});
  }
}

uint32_t NextSortingSerial(int format, uint32_t sn, uint32_t step) {
  if (step == 0) return sn;
  if (format == kDateFormat) return (sn + step) & kDateSerialMask;
  // Added in 64 bits so the sum cannot wrap before the modulo: 0x7FFFFFFF plus 1 gives 0.
  if (format == kPrefixFormat) return static_cast<uint32_t>((static_cast<uint64_t>(sn) + step) % kCountedSerialModulo);
  return sn;
}

SortingSerial TakeSortingSerial(settings::SerialCounterCore& counter, const SortingSerialRequest& r,
                                const platform::LocalTime& now, SerialRandom& random) {
  if (!Counted(r.format)) return {SortingSerialText(r, 0, now, random), true};
  // The text and the next value come from the same current value inside one Take, which is what
  // keeps two workers from using one number.
  const auto taken = counter.Take(r.loaded, [&](uint32_t current) {
    return settings::SerialCounterCore::Step{SortingSerialText(r, current, now, random),
                                             NextSortingSerial(r.format, current, r.step)};
  });
  return {taken.text, taken.kept};
}

std::string SerialLogLine(const std::string& text) { return "   SN=" + text + "\r\n"; }

}  // namespace zql::sorter
