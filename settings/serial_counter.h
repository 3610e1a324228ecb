// The serial counter a program hands to each of its runs: one locked step takes a serial from
// the current counter, advances it and keeps the advance in the program's file (a temporary name
// and a rename) before the serial is used, so that workers running at once never share a serial
// and a station that stops mid-run never hands one out again. Each program's serial formats sit
// on it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace zql::settings {

// The key a counter's advance is kept in.
struct SerialStore {
  std::filesystem::path file;  // empty: nowhere
  std::string section;
  std::string key;
};

class SerialCounterCore {
 public:
  // What a format makes of the current counter: the serial text and the counter after it.
  struct Step {
    std::string text;
    uint32_t next = 0;
  };
  struct Taken {
    std::string text;
    uint32_t serial = 0;  // the counter the text was made from
    bool kept = true;     // false when the advanced counter could not be written: do not use the text
  };

  void SetStore(SerialStore store);
  // One locked step. `loaded` is the counter the settings carry: a new load (a changed value)
  // starts the counter again from it. `step` runs under the lock.
  Taken Take(uint32_t loaded, const std::function<Step(uint32_t current)>& step);
  // The counter starts again from `value`.
  void Reset(uint32_t value);
  // False until the first Reset or Take.
  bool Started() const;
  uint32_t Current() const;

 private:
  mutable std::mutex mu_;
  SerialStore store_;
  bool started_ = false;
  uint32_t base_ = 0;
  uint32_t current_ = 0;
};

}  // namespace zql::settings
