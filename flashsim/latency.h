// Times of the latency model ([station] latency = on), as a disk on a USB 2.0 line shows them:
// every command pays the bulk-only round trip (command and status phases), its data pays the
// line's transfer time, and the flash work it does pays the part's page read, page program and
// block erase times (flash_parts.cpp has them per part). All disks behind one host controller
// share that controller's bandwidth: their transfers take turns on one UsbLine.
#pragma once
#include <cstdint>
#include <mutex>

namespace zql::flashsim {

struct FlashTimes {
  uint32_t pageReadUs;
  uint32_t pageProgramUs;
  uint32_t blockEraseUs;
};

constexpr uint64_t kUsPerMs = 1000;
constexpr uint32_t kCommandOverheadUs = 500;
// What 480 Mbit/s carries of bulk payload once the protocol and the host controller's
// scheduling have taken their share.
constexpr uint64_t kLinePayloadBytesPerSecond = 35'000'000;
constexpr FlashTimes kSingleLevelTimes{50, 300, 2000};
constexpr FlashTimes kMultiLevelTimes{80, 900, 3500};

// Microseconds that `bytes` of payload hold the line, rounded up.
constexpr uint64_t TransferUs(uint64_t bytes) {
  return (bytes * 1'000'000 + kLinePayloadBytesPerSecond - 1) / kLinePayloadBytesPerSecond;
}

// One host controller's bandwidth. Transfers are granted in the order they are asked for, each
// from the later of its ready time and the end of the last one granted: a modelled timeline in
// microseconds of the station's clock.
class UsbLine {
 public:
  // The end of a transfer of `bytes` that could start at `readyUs`.
  uint64_t Transfer(uint64_t readyUs, uint64_t bytes) {
    std::lock_guard lock(mu_);
    const uint64_t start = readyUs > freeAtUs_ ? readyUs : freeAtUs_;
    const uint64_t us = TransferUs(bytes);
    freeAtUs_ = start + us;
    busyUs_ += us;
    return freeAtUs_;
  }
  // Microseconds the line has carried data: the floor of any run that moved that data.
  uint64_t BusyUs() const {
    std::lock_guard lock(mu_);
    return busyUs_;
  }

 private:
  mutable std::mutex mu_;
  uint64_t freeAtUs_ = 0;
  uint64_t busyUs_ = 0;
};

}  // namespace zql::flashsim
