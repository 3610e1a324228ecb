// Time, sleep and random numbers come from injectable services so that tests never wait
// for real and every wait or random choice can be replayed.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>

namespace zql::platform {

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0, dayOfWeek = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t TickMs() = 0;          // monotonic milliseconds
  // Monotonic microseconds on the same time line, for what must not lose the fraction of a
  // millisecond at every reading (the emulator's latency model).
  virtual uint64_t TickUs() { return TickMs() * 1000; }
  virtual void SleepMs(uint32_t ms) = 0;
  virtual LocalTime Now() = 0;
};

// Real time and real sleeps.
class SystemClock : public Clock {
 public:
  uint64_t TickMs() override;
  uint64_t TickUs() override;
  void SleepMs(uint32_t ms) override;
  LocalTime Now() override;
};

// Test time: a sleep advances the clock at once; Now() starts at a fixed date and moves with it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(LocalTime start = {2026, 1, 2, 8, 30, 0, 0, 5}) : start_(start) {}
  uint64_t TickMs() override { return ms_.load(); }
  void SleepMs(uint32_t ms) override { ms_ += ms; sleeps_ += 1; }
  LocalTime Now() override;
  void Advance(uint64_t ms) { ms_ += ms; }
  uint64_t SleepCalls() const { return sleeps_.load(); }

 private:
  LocalTime start_;
  std::atomic<uint64_t> ms_{0};
  std::atomic<uint64_t> sleeps_{0};
};

class Random {
 public:
  virtual ~Random() = default;
  // Bytes that protect something (keys, serials, volume ids): the OS random source.
  virtual void FillSecure(std::span<uint8_t> out) = 0;
  // Plain numbers (test patterns, fillers of no secrecy): seeded, replayable.
  virtual uint32_t Next() = 0;
};

class SystemRandom : public Random {
 public:
  void FillSecure(std::span<uint8_t> out) override;
  uint32_t Next() override;

 private:
  std::mutex mu_;
  std::mt19937 gen_{std::random_device{}()};
};

// Deterministic stand-in for tests: both kinds of number come from the seed.
class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint32_t seed) : gen_(seed) {}
  void FillSecure(std::span<uint8_t> out) override;
  uint32_t Next() override;

 private:
  std::mutex mu_;
  std::mt19937 gen_;
};

Clock& GetClock();
Random& GetRandom();
// Installs a service for the whole process; nullptr restores the real one.
void SetClock(std::shared_ptr<Clock> clock);
void SetRandom(std::shared_ptr<Random> random);

// The timestamps the programs write: "2026-12-17 10:03:27" in logs, records and error slots,
// "2026/12/17 10:03:27" in the summary file, "2026-12-17 10:03" where minutes are enough.
std::string TimestampText(const LocalTime& t);
std::string SlashedTimestampText(const LocalTime& t);
std::string MinuteTimestampText(const LocalTime& t);

}  // namespace zql::platform
