// The console tester's keys: from a terminal one key at a time without echo (the terminal's
// settings put back after each key, and on SIGINT and SIGTERM before the program ends); from a
// pipe or a file one byte at a time. The end of input reads as ESC, so that a run without a
// keyboard ends instead of looping.
#pragma once
#include <cstdint>

namespace zql::pwtest {

constexpr int kEscape = 27;

class KeyInput {
 public:
  explicit KeyInput(int fd);
  ~KeyInput();
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;

  bool IsTerminal() const { return terminal_; }
  // The next byte, or kEscape at the end of input or on a read error.
  int Read();

 private:
  int fd_;
  bool terminal_ = false;
};

}  // namespace zql::pwtest
