/*
 * Supplies real and simulated time, random numbers and timestamp text. GetClock and GetRandom
 * create the real service when none is installed, and the setters swap in another; one mutex
 * guards both slots. Replaced services are retired, not destroyed, so references already handed
 * out stay valid.
 */
#include "platform/clock.h"

#include <sys/random.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/text_format.h"

namespace zql::platform {

uint64_t SystemClock::TickMs() {
  using namespace std::chrono;
  // The steady clock never runs backwards when the system time is set, so differences between
  // ticks are reliable.
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t SystemClock::TickUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

static LocalTime FromTm(const std::tm& tm, int ms) {
  // std::tm counts years from 1900 and months from 0.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, tm.tm_wday};
}

LocalTime SystemClock::Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Taken from the same reading as the seconds, so the two can't disagree across a second
  // boundary.
  int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  return FromTm(tm, ms);
}

LocalTime FakeClock::Now() {
  std::tm tm{};
  tm.tm_year = start_.year - 1900;
  tm.tm_mon = start_.month - 1;
  tm.tm_mday = start_.day;
  tm.tm_hour = start_.hour;
  tm.tm_min = start_.minute;
  tm.tm_sec = start_.second;
  // The start's milliseconds join the elapsed time so that they carry: a start at 900 ms advanced
  // by 250 gives 1150, which is one more second and 150 ms.
  uint64_t elapsed = ms_.load() + static_cast<uint64_t>(start_.millisecond);
  tm.tm_sec += static_cast<int>(elapsed / 1000);
  // timegm also normalises a seconds field beyond 59, rolling it into minutes, hours and days. The
  // weekday is thus computed from the date, not taken from start_.
  std::time_t t = timegm(&tm);  // UTC arithmetic keeps test dates free of the host's zone
  std::tm out{};
  gmtime_r(&t, &out);
  return FromTm(out, static_cast<int>(elapsed % 1000));
}

void SystemRandom::FillSecure(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted; done marks how far the
    // buffer is filled, and the loop asks for the rest.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) done += static_cast<size_t>(n);
  }
}

uint32_t SystemRandom::Next() {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(gen_());
}

void SeededRandom::FillSecure(std::span<uint8_t> out) {
  std::lock_guard lock(mu_);
  // Each byte uses up one draw of the generator that Next shares, so filling four bytes moves
  // later Next results on by four. Replays need the same order of calls.
  for (auto& b : out) b = static_cast<uint8_t>(gen_());
}

uint32_t SeededRandom::Next() {
  std::lock_guard lock(mu_);
  return static_cast<uint32_t>(gen_());
}

namespace {
std::mutex g_clockMu;
std::shared_ptr<Clock> g_clock;
std::shared_ptr<Random> g_random;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<void>> g_clockRetired;
}  // namespace

Clock& GetClock() {
  std::lock_guard lock(g_clockMu);
  if (!g_clock) g_clock = std::make_shared<SystemClock>();
  return *g_clock;
}

Random& GetRandom() {
  std::lock_guard lock(g_clockMu);
  if (!g_random) g_random = std::make_shared<SystemRandom>();
  return *g_random;
}

void SetClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_clockMu);
  if (g_clock) g_clockRetired.push_back(g_clock);
  // A null clock leaves the slot empty, and the next GetClock then creates a SystemClock.
  g_clock = std::move(clock);
}

void SetRandom(std::shared_ptr<Random> random) {
  std::lock_guard lock(g_clockMu);
  if (g_random) g_clockRetired.push_back(g_random);
  g_random = std::move(random);
}

std::string TimestampText(const LocalTime& t) {
  return FormatText("%04d-%02d-%02d %02d:%02d:%02d", {t.year, t.month, t.day, t.hour, t.minute, t.second});
}

std::string SlashedTimestampText(const LocalTime& t) {
  return FormatText("%04d/%02d/%02d %02d:%02d:%02d", {t.year, t.month, t.day, t.hour, t.minute, t.second});
}

std::string MinuteTimestampText(const LocalTime& t) {
  return FormatText("%04d-%02d-%02d %02d:%02d", {t.year, t.month, t.day, t.hour, t.minute});
}

}  // namespace zql::platform
