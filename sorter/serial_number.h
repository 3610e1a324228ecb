// The sorting tool's serial numbers for the InforPage, by the [CurrentSetting] value SNFormat:
// 0 date, time and the counter's low 12 bits; 1 random; 2 the fixed text; 3 the counter after a
// prefix; others date, time and the port. The counted formats (0 and 3) take their serial from the
// program's one counter in one locked step that also advances it and keeps it in [CurrentSetting]
// CurrentSN, so that workers running at once never share a serial.
#pragma once
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "platform/clock.h"
#include "settings/serial_counter.h"

namespace zql::sorter {

inline constexpr size_t kSortingSerialChars = 13;
inline constexpr uint32_t kDateSerialMask = 0xFFF;
inline constexpr uint32_t kCountedSerialModulo = 0x80000000u;  // CurrentSN is read back as a positive int
inline constexpr char kCurrentSnKey[] = "CurrentSN";

// The random serials' one generator, seeded once from the OS random source.
class SerialRandom {
 public:
  explicit SerialRandom(platform::Random& osSource);
  uint32_t Next16();

 private:
  std::mutex mu_;
  std::mt19937 gen_;
};

struct SortingSerialRequest {
  int format = 0;           // SNFormat
  uint32_t step = 1;        // SN_INC
  uint32_t loaded = 0;      // CurrentSN as loaded
  std::string prefix;       // SNPrefix
  std::string fixed;        // FixedSN
  uint8_t portIndex = 0;
};

// The text of `format` for the counter `sn` (formats 1 draw from `random`).
std::string SortingSerialText(const SortingSerialRequest& request, uint32_t sn, const platform::LocalTime& now,
                              SerialRandom& random);
// The counter after a disk took `sn`: format 0 by the step within 12 bits, format 3 by the step;
// others, and a step of 0, leave it.
uint32_t NextSortingSerial(int format, uint32_t sn, uint32_t step);

struct SortingSerial {
  std::string text;
  bool kept = true;  // false: the advance could not be written; the text must not be used
};
// Takes one serial: the counted formats through `counter` (its store: the tool's setting file,
// [CurrentSetting] CurrentSN), the others without touching it.
SortingSerial TakeSortingSerial(settings::SerialCounterCore& counter, const SortingSerialRequest& request,
                                const platform::LocalTime& now, SerialRandom& random);
// The log line of a serial.
std::string SerialLogLine(const std::string& text);

}  // namespace zql::sorter
