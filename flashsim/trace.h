// The record of every command the station's disks were sent, for tests to assert on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "flashsim/scsi.h"

namespace zql::flashsim {

struct TraceEntry {
  size_t disk = 0;                  // index in plug order, 0 = [disk1]
  std::vector<uint8_t> cdb;
  DataDirection direction = DataDirection::None;
  uint32_t length = 0;              // transfer length as declared by the caller
  uint8_t status = kStatusGood;
  bool completed = true;
  // A line the disk's firmware or flash adds of its own (why it refused to come up, a NAND rule
  // broken); such an entry carries no command.
  std::string note;
};

// Thread-safe. Keeps the newest entries: a long production run must not grow it without end.
class Trace {
 public:
  static constexpr size_t kDefaultLimit = size_t{1} << 20;

  void Record(TraceEntry entry);
  std::vector<TraceEntry> Entries() const;
  void Clear();
  // Entries dropped to keep within the limit since the last Clear.
  size_t Dropped() const;
  void SetLimit(size_t limit);

 private:
  mutable std::mutex mu_;
  std::deque<TraceEntry> entries_;
  size_t limit_ = kDefaultLimit;
  size_t dropped_ = 0;
};

}  // namespace zql::flashsim
