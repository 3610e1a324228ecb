// The repair tool's low-level format of a firmware-5 disk: every block of every bank tested,
// erased or marked bad, the good blocks counted per 256-block zone, and a fresh CIS page written
// into the first good block of bank 0, carrying the old CIS block's pages over where they exist.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zql::zqllib {
class DiskDevice;
}

namespace zql::diskmend {

namespace format_flag {
constexpr uint8_t kFull = 0x01;
constexpr uint8_t kTestBadToo = 0x04;
constexpr uint8_t kPattern55 = 0x08;
constexpr uint8_t kPatternAA = 0x10;
constexpr uint8_t kPatternAscending = 0x20;
constexpr uint8_t kVerifyErased = 0x40;
constexpr uint8_t kVerifyMarkBad = 0x80;
}  // namespace format_flag

namespace format_result {
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kStopped = 2;
constexpr int kWriteProtected = 16;
}  // namespace format_result

// What the format shares with the window while it runs: the window's timer reads the per-mille,
// its Stop button and a removal set the stop request.
struct FormatProgress {
  static constexpr int32_t kMediaDamaged = 0x04;
  std::atomic<uint16_t> perMille{0};
  std::atomic<int32_t> stop{0};
  std::atomic<int32_t> status{0};
  std::atomic<int32_t> ignoreDamage{0};
};

// The run's log, kept in memory up to its size and written to "mformat.log" at the end; a line
// that does not fit with kLineRoom left over is dropped.
class TextLog {
 public:
  static constexpr size_t kSize = 64 * 1024;
  static constexpr size_t kLineRoom = 64;
  void Add(std::string_view line);
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Called for every block and, with the damaged bit set in the progress, after a block that could
// not be marked bad.
using FormatCallback = std::function<void(FormatProgress&)>;

// 0 done, 1 failed, 2 stopped, 16 write-protected; every end has its log line.
int LowLevelFormat(const zqllib::DiskDevice& device, uint8_t flags, const FormatCallback& callback,
                   FormatProgress& progress, TextLog& log);

}  // namespace zql::diskmend
