// How long a window's thread is held: the windows' tests of slow disks beat on it and judge the
// longest gap against the budget a window may keep its operator waiting.
#pragma once
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>

namespace zql::widgets::testing {

// The longest the window's thread may be held; the sanitizers slow every step by several times.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr auto kHeldAtMost = std::chrono::milliseconds(1000);
#else
inline constexpr auto kHeldAtMost = std::chrono::milliseconds(100);
#endif

// The time the calling thread has spent ready to run but waiting for a processor: a loaded machine
// delays a thread that holds nothing, and a hold is only what is left of a gap without it. Zero
// where the system does not tell.
inline std::chrono::nanoseconds TimeWaitingForAProcessor() {
  std::ifstream stat("/proc/thread-self/schedstat");
  uint64_t running = 0, waiting = 0;
  if (!(stat >> running >> waiting)) return std::chrono::nanoseconds::zero();
  return std::chrono::nanoseconds(waiting);
}

// Beats on the window's thread every few ms and keeps the longest gap between two beats, less
// the time the thread waited for a processor meanwhile, until `over` holds: the end of a run
// (its logs and counters written on the window's thread) is no scan's doing.
class WindowHold {
 public:
  explicit WindowHold(std::function<bool()> over) : over_(std::move(over)) {
    QObject::connect(&beat_, &QTimer::timeout, [this] { Beat(); });
    last_ = std::chrono::steady_clock::now();
    lastWaiting_ = TimeWaitingForAProcessor();
    beat_.start(5);
  }
  // The longest hold so far; a hold that ended just now has had no beat after it yet.
  std::chrono::milliseconds Longest() {
    Beat();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  void Beat() {
    if (over_ && over_()) {
      beat_.stop();
      over_ = nullptr;
    }
    if (!beat_.isActive()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto waiting = TimeWaitingForAProcessor();
    longest_ = std::max(longest_, (now - last_) - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      waiting - lastWaiting_));
    last_ = now;
    lastWaiting_ = waiting;
  }
  std::function<bool()> over_;
  QTimer beat_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::nanoseconds lastWaiting_{};
  std::chrono::steady_clock::duration longest_ = std::chrono::steady_clock::duration::zero();
};

}  // namespace zql::widgets::testing
