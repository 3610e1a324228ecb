/*
 * Pins the serial texts and the counter behind them. SortingSerialText is checked as a function of
 * format, number, clock and random source, and NextSortingSerial as the step between two numbers.
 * TakeSortingSerial joins both: it hands out a text and stores the advance in the INI file, first
 * from one thread, then from sixteen. The clock is fixed, so two counted serials can differ by
 * their number alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "platform/tests/test_files.h"
#include "sorter/serial_number.h"

namespace zql::sorter {
namespace {

// The OS random source as a test sees it: fixed bytes, and how often it was asked.
class CountingRandom : public platform::Random {
 public:
  void FillSecure(std::span<uint8_t> out) override {
    ++fills;
    // The bytes depend on the index alone, so each call hands out the same seed and two generators
    // can be compared.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  uint32_t Next() override { return 0; }
  int fills = 0;
};

// Formats 0 and 7 print this as 2601020830: two digits each for year, month, day, hour and minute.
// Format 7 adds the seconds, 45, and then the port.
const platform::LocalTime kNow{2026, 1, 2, 8, 30, 45, 0, 5};

TEST(SortingSerial, FormatsWithAFixedClock) {
  CountingRandom os;
  SerialRandom random(os);
  struct Case {
    const char* name;
    int format;
    uint32_t sn;
    std::string prefix, fixed;
    uint8_t port;
    std::string text;
  };
  // Each text has 13 characters. 0x1ABC keeps only ABC after the ten date digits, and 42 is padded
  // to eleven digits because the prefix AB takes two.
  const Case cases[] = {
      {"date and the low 12 bits", 0, 0x1ABC, "", "", 0, "2601020830ABC"},
      {"fixed, zero-padded", 2, 0, "", "123", 0, "0000000000123"},
      {"counter after the prefix", 3, 42, "AB", "", 0, "AB00000000042"},
      {"date, time and port", 7, 0, "", "", 3, "2601020830453"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortingSerialRequest r;
    r.format = c.format;
    r.prefix = c.prefix;
    r.fixed = c.fixed;
    r.portIndex = c.port;
    EXPECT_EQ(SortingSerialText(r, c.sn, kNow, random), c.text);
  }
  EXPECT_EQ(NextSortingSerial(0, 0xABC, 1), 0xABDu);
  // 0xFFF + 2 is 0x1001, and format 0 keeps the low 12 bits, so the count wraps to 0x001.
  EXPECT_EQ(NextSortingSerial(0, 0xFFF, 2), 0x001u);
  EXPECT_EQ(NextSortingSerial(0, 0xABC, 0), 0xABCu) << "a step of 0 leaves the counter";
  EXPECT_EQ(NextSortingSerial(3, 42, 5), 47u);
  EXPECT_EQ(NextSortingSerial(2, 42, 5), 42u);
  EXPECT_EQ(SerialLogLine("AB00000000042"), "   SN=AB00000000042\r\n");
}

TEST(SortingSerial, RandomFormatDrawsFromOneGeneratorSeededOnce) {
  CountingRandom os;
  SerialRandom random(os);
  SortingSerialRequest r;
  r.format = 1;
  std::set<std::string> texts;
  for (int i = 0; i < 50; ++i) {
    const std::string t = SortingSerialText(r, 0, kNow, random);
    ASSERT_EQ(t.size(), 13u);
    EXPECT_EQ(t.find_first_not_of("0123456789ABCDEF"), std::string::npos) << t;
    texts.insert(t);
  }
  EXPECT_EQ(texts.size(), 50u) << "the same clock gives new serials: no reseed by the time";
  EXPECT_EQ(os.fills, 1);
  // The same OS bytes give the same sequence: the seed is all it draws from.
  CountingRandom again;
  SerialRandom twin(again);
  // A second generator on the same source asks for a new seed and gets identical bytes, so it
  // starts the sequence afresh, level with twin.
  SerialRandom first(os);
  EXPECT_EQ(SortingSerialText(r, 0, kNow, twin), SortingSerialText(r, 0, kNow, first));
}

TEST(SortingSerial, CountedFormatsKeepTheAdvanceInTheSettingFile) {
  testfiles::TempFolder dir;
  const auto ini = dir.path() / "MP9930.INI";
  CountingRandom os;
  SerialRandom random(os);
  settings::SerialCounterCore counter;
  counter.SetStore({ini, "CurrentSetting", kCurrentSnKey});
  SortingSerialRequest r;
  r.format = 0;
  r.step = 3;
  r.loaded = 0x10;
  EXPECT_EQ(TakeSortingSerial(counter, r, kNow, random).text, "2601020830010");
  EXPECT_EQ(platform::ReadProfileInt("CurrentSetting", "CurrentSN", -1, ini), 0x13);
  // r.loaded is still 0x10 here, yet the serial is 013: the loaded number starts the count, and
  // later calls go on from the kept advance.
  EXPECT_EQ(TakeSortingSerial(counter, r, kNow, random).text, "2601020830013");
  r.format = 1;
  TakeSortingSerial(counter, r, kNow, random);
  EXPECT_EQ(counter.Current(), 0x16u) << "a random serial does not count";
  // An advance that cannot be kept: the serial must not be used.
  settings::SerialCounterCore lost;
  lost.SetStore({dir.path() / "no-such-folder" / "MP9930.INI", "CurrentSetting", kCurrentSnKey});
  r.format = 3;
  EXPECT_FALSE(TakeSortingSerial(lost, r, kNow, random).kept);
}

TEST(SortingSerial, SixteenWorkersTakeDistinctSerials) {
  testfiles::TempFolder dir;
  const auto ini = dir.path() / "MP9930.INI";
  // Both rounds use one INI file. The second starts at 100 again although the file already holds
  // 228, because a new counter begins at r.loaded.
  for (int format : {0, 3}) {
    SCOPED_TRACE(format);
    CountingRandom os;
    SerialRandom random(os);
    settings::SerialCounterCore counter;
    counter.SetStore({ini, "CurrentSetting", kCurrentSnKey});
    constexpr int kWorkers = 16;
    constexpr int kEach = 8;
    // Sized before the threads start, so each worker appends to its own inner vector and needs no
    // lock.
    std::vector<std::vector<std::string>> got(kWorkers);
    std::vector<std::thread> workers;
    std::atomic<int> notKept{0};
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        SortingSerialRequest r;
        r.format = format;
        r.step = 1;
        r.loaded = 100;
        r.portIndex = static_cast<uint8_t>(w);
        for (int i = 0; i < kEach; ++i) {
          const SortingSerial s = TakeSortingSerial(counter, r, kNow, random);
          if (!s.kept) ++notKept;
          got[static_cast<size_t>(w)].push_back(s.text);
        }
      });
    }
    for (auto& t : workers) t.join();
    std::set<std::string> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kWorkers * kEach));
    EXPECT_EQ(notKept.load(), 0);
    // 100 + 16 * 8 = 228, which is below 4096, so format 0 cannot wrap and repeat a serial.
    EXPECT_EQ(counter.Current(), 100u + kWorkers * kEach);
    EXPECT_EQ(platform::ReadProfileInt("CurrentSetting", "CurrentSN", -1, ini), 100 + kWorkers * kEach);
  }
}

}  // namespace
}  // namespace zql::sorter
