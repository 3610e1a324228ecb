// For the tests of the handler link's thread and its peer: waiting on another thread without
// sleeping.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace zql::mptool::testing {

// Waits (without sleeping) until `done` holds; false after a generous real limit.
inline bool WaitFor(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace zql::mptool::testing
