// The slow stick of the tests of the scans that must not wait for one.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/storage.h"
#include "platform/tests/forwarding_storage.h"

namespace zql::drive::testing {

// A storage whose one disk takes long to open, as a slow stick does (the kernel reads its
// capacity before its node opens); every other call goes straight through.
class SlowStorage : public platform::testing::ForwardingStorage {
 public:
  SlowStorage(std::shared_ptr<platform::StorageService> inner, char slow)
      : ForwardingStorage(std::move(inner)), slow_(slow) {}
  std::atomic<uint32_t> delayMs{0};
  std::atomic<int> slowOpens{0};
  std::atomic<int> slowOpened{0};

  platform::Handle OpenVolume(std::string_view path) override {
    const uint32_t delay = delayMs.load();
    if (platform::VolumeLetterFromPath(path) != slow_ || delay == 0) return inner_->OpenVolume(path);
    ++slowOpens;
    {
      std::unique_lock lock(mu_);
      released_.wait_for(lock, std::chrono::milliseconds(delay), [&] { return release_; });
    }
    const platform::Handle h = inner_->OpenVolume(path);
    ++slowOpened;
    return h;
  }
  std::string OpenFailure(char letter) override { return inner_->OpenFailure(letter); }
  // The opens under way and to come end at once.
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    released_.notify_all();
  }

 private:
  char slow_;
  std::mutex mu_;
  std::condition_variable released_;
  bool release_ = false;
};

}  // namespace zql::drive::testing
