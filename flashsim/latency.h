// Times of the latency model ([station] latency = on), as a disk on a USB 2.0 line shows them:
// every command pays the bulk-only round trip (command and status phases), its data pays the
// line's transfer time, and the flash work it does pays the part's page read, page program and
// block erase times (flash_parts.cpp has them per part), its planes and dies working side by side
// (FlashWork). All disks behind one host controller share that controller's bandwidth: their
// transfers take turns on one UsbLine.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace zql::flashsim {

struct FlashTimes {
  uint32_t pageReadUs;
  uint32_t pageProgramUs;
  uint32_t blockEraseUs;
  // Planes of one die that program, read and erase at once (a multi-plane operation): the block
  // number modulo this count is a block's plane.
  uint32_t planes = 1;
};

constexpr uint64_t kUsPerMs = 1000;
constexpr uint32_t kCommandOverheadUs = 500;
// What 480 Mbit/s carries of bulk payload once the protocol and the host controller's
// scheduling have taken their share.
constexpr uint64_t kLinePayloadBytesPerSecond = 35'000'000;
// flashsim/README.md ("The latency model") gives the source of each figure.
constexpr FlashTimes kSingleLevelTimes{75, 200, 1500, 2};
constexpr FlashTimes kMultiLevelTimes{110, 800, 1500, 2};

// Microseconds that `bytes` of payload hold the line, rounded up.
constexpr uint64_t TransferUs(uint64_t bytes) {
  return (bytes * 1'000'000 + kLinePayloadBytesPerSecond - 1) / kLinePayloadBytesPerSecond;
}

// The flash work of one command. Each plane of each die is a lane: work on two lanes overlaps (a
// multi-plane program or erase, dies interleaved), work on one lane runs one after another, so
// the command's flash time is its busiest lane's.
class FlashWork {
 public:
  FlashWork(uint32_t planes, uint32_t dies) : planes_(std::max(planes, 1u)), lanes_(planes_ * std::max(dies, 1u), 0) {}
  // The lane of a block (numbered within its die) on die `die`.
  uint32_t Lane(uint32_t die, uint64_t block) const {
    return static_cast<uint32_t>((uint64_t{die} * planes_ + block % planes_) % lanes_.size());
  }
  void Add(uint32_t lane, uint64_t us) { lanes_[lane % lanes_.size()] += us; }
  uint64_t Us() const { return *std::max_element(lanes_.begin(), lanes_.end()); }

 private:
  uint32_t planes_;
  std::vector<uint64_t> lanes_;
};

// One host controller's bandwidth: a modelled timeline in microseconds of the station's clock.
// A transfer takes the line's free time from its ready time on, in as many pieces as the time
// others hold leaves it, as a host controller interleaves the packets of every disk's endpoint.
// A disk's model runs up to a millisecond ahead of the clock, so a transfer may be granted a
// later time than one asked for after it; the one asked for later still gets the line while it
// is free before that, rather than queueing behind the granted one.
class UsbLine {
 public:
  // The end of a transfer of `bytes` that could start at `readyUs`.
  uint64_t Transfer(uint64_t readyUs, uint64_t bytes) {
    std::lock_guard lock(mu_);
    uint64_t left = TransferUs(bytes);
    if (left == 0) return readyUs;
    busyUs_ += left;
    // No disk asks for a time this far behind another's: the line's past is forgotten.
    while (!held_.empty() && held_.begin()->second + kForgetUs < readyUs) held_.erase(held_.begin());
    uint64_t at = readyUs;
    auto next = held_.upper_bound(at);
    if (next != held_.begin() && std::prev(next)->second > at) at = std::prev(next)->second;
    while (true) {
      const uint64_t gapEnd = next == held_.end() ? UINT64_MAX : next->first;
      const uint64_t take = std::min(left, gapEnd - at);
      if (take > 0) Hold(at, at + take);
      left -= take;
      at += take;
      if (left == 0) return at;
      // a held time begins at `at`: the rest goes after it
      next = held_.upper_bound(at);
      at = std::prev(next)->second;
    }
  }
  // Microseconds the line has carried data: the floor of any run that moved that data.
  uint64_t BusyUs() const {
    std::lock_guard lock(mu_);
    return busyUs_;
  }

 private:
  static constexpr uint64_t kForgetUs = 1'000'000;
  // Marks [from, to) held, joined with a held time it touches.
  void Hold(uint64_t from, uint64_t to) {
    auto after = held_.find(to);
    if (after != held_.end()) {
      to = after->second;
      held_.erase(after);
    }
    auto before = held_.lower_bound(from);
    if (before != held_.begin() && std::prev(before)->second == from) {
      std::prev(before)->second = to;
      return;
    }
    held_[from] = to;
  }

  mutable std::mutex mu_;
  std::map<uint64_t, uint64_t> held_;  // start -> end of the line's held times, apart
  uint64_t busyUs_ = 0;
};

}  // namespace zql::flashsim
