/*
 * Joins a program's serial calls to an in-memory peer worked from the other end. Send queues bytes
 * that Read hands to the program, and Write queues bytes that TakeReceived collects. The service's
 * lock guards the name and handle maps, each peer's lock guards that line's state, and where both
 * are held the service's is taken first. Most handle calls get the peer from Find and then hold
 * only its lock, so waiting on one line does not block the others.
 */
#include "platform/serial_pair.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace zql::platform {

void SerialPeer::Send(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    toProgram_.append(bytes);
  }
  // Notified after the lock is released, so a woken reader does not run straight into it.
  arrived_.notify_all();
}

std::string SerialPeer::TakeReceived() {
  std::lock_guard lock(mu_);
  std::string out;
  // The swap empties the queue under the lock, so each byte is handed out once.
  out.swap(fromProgram_);
  return out;
}

void SerialPeer::SetStalled(bool stalled) {
  std::lock_guard lock(mu_);
  stalled_ = stalled;
}

void SerialPeer::FailNextWrites(int count) {
  std::lock_guard lock(mu_);
  // The count replaces what was left of an earlier one; zero cancels it.
  failWrites_ = count;
}

bool SerialPeer::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

SerialLineSettings SerialPeer::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

SerialTimeouts SerialPeer::Timeouts() const {
  std::lock_guard lock(mu_);
  return timeouts_;
}

bool SerialPeer::Dtr() const {
  std::lock_guard lock(mu_);
  return dtr_;
}

bool SerialPeer::Rts() const {
  std::lock_guard lock(mu_);
  return rts_;
}

int SerialPeer::Purges() const {
  std::lock_guard lock(mu_);
  return purges_;
}

int SerialPeer::WriteAttempts() const {
  std::lock_guard lock(mu_);
  return writeAttempts_;
}

std::shared_ptr<SerialPeer> SerialPairService::AddLine(std::string_view name) {
  std::lock_guard lock(mu_);
  auto& peer = lines_[std::string(name)];
  // Adding a known name returns the same peer, with its queued bytes and settings.
  if (!peer) peer = std::make_shared<SerialPeer>();
  return peer;
}

// The returned shared pointer keeps the peer alive after the lock is dropped, even if Close
// removes the handle meanwhile.
std::shared_ptr<SerialPeer> SerialPairService::Find(SerialHandle handle) {
  std::lock_guard lock(mu_);
  auto it = open_.find(handle);
  return it == open_.end() ? nullptr : it->second;
}

SerialHandle SerialPairService::Open(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(std::string(name));
  if (it == lines_.end()) return kInvalidSerial;
  SerialPeer& peer = *it->second;
  {
    // One opener at a time, as with a real line.
    std::lock_guard peerLock(peer.mu_);
    if (peer.open_) return kInvalidSerial;
    peer.open_ = true;
  }
  SerialHandle h = next_++;
  open_[h] = it->second;
  return h;
}

bool SerialPairService::Close(SerialHandle handle) {
  std::shared_ptr<SerialPeer> peer;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(handle);
    if (it == open_.end()) return false;
    peer = it->second;
    // The handle goes first, so later calls with it fail. The peer stays in lines_ with its queues
    // and settings, and the line can be opened again.
    open_.erase(it);
  }
  {
    std::lock_guard peerLock(peer->mu_);
    peer->open_ = false;
  }
  peer->arrived_.notify_all();  // a reader waiting on the line learns that it is gone
  return true;
}

bool SerialPairService::Configure(SerialHandle handle, const SerialLineSettings& settings) {
  auto peer = Find(handle);
  if (!peer) return false;
  std::lock_guard lock(peer->mu_);
  peer->settings_ = settings;
  return true;
}

bool SerialPairService::SetTimeouts(SerialHandle handle, const SerialTimeouts& timeouts) {
  auto peer = Find(handle);
  if (!peer) return false;
  std::lock_guard lock(peer->mu_);
  peer->timeouts_ = timeouts;
  return true;
}

bool SerialPairService::SetModemLines(SerialHandle handle, bool dtr, bool rts) {
  auto peer = Find(handle);
  if (!peer) return false;
  std::lock_guard lock(peer->mu_);
  peer->dtr_ = dtr;
  peer->rts_ = rts;
  return true;
}

bool SerialPairService::Purge(SerialHandle handle) {
  auto peer = Find(handle);
  if (!peer) return false;
  std::lock_guard lock(peer->mu_);
  // Only bytes the program has not read are dropped; what it has written stays for TakeReceived.
  peer->toProgram_.clear();
  peer->purges_ += 1;
  return true;
}

// Does not wait: an empty queue is success with got at zero. With 10 bytes queued and room for 4,
// it takes the first 4 and leaves 6.
bool SerialPairService::Read(SerialHandle handle, std::span<uint8_t> out, size_t& got) {
  got = 0;
  auto peer = Find(handle);
  if (!peer) return false;
  std::lock_guard lock(peer->mu_);
  got = std::min(out.size(), peer->toProgram_.size());
  std::copy_n(peer->toProgram_.begin(), got, out.begin());
  peer->toProgram_.erase(0, got);
  return true;
}

bool SerialPairService::WaitReadable(SerialHandle handle, uint32_t timeoutMs) {
  auto peer = Find(handle);
  // An unknown handle counts as readable, so the caller goes on to Read and gets the failure there
  // instead of waiting out the time.
  if (!peer) return true;
  std::unique_lock lock(peer->mu_);
  // The condition is tested before sleeping too, so bytes already queued return at once. False
  // means the time ran out with the line open and nothing queued.
  return peer->arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return !peer->toProgram_.empty() || !peer->open_; });
}

bool SerialPairService::Write(SerialHandle handle, std::span<const uint8_t> data, size_t& sent) {
  sent = 0;
  auto peer = Find(handle);
  if (!peer) return false;
  uint64_t waitMs = 0;
  {
    std::lock_guard lock(peer->mu_);
    // Counted before the outcome is known, so failed and stalled writes are included.
    peer->writeAttempts_ += 1;
    if (peer->failWrites_ > 0) {
      peer->failWrites_ -= 1;
      return false;
    }
    if (peer->stalled_) {
      // A stalled write takes nothing and costs the full write timeout: 10 bytes at 2 ms each plus
      // a constant 50 make 70 ms.
      waitMs = uint64_t{peer->timeouts_.writePerByteMs} * data.size() + peer->timeouts_.writeConstantMs;
    } else {
      peer->fromProgram_.append(data.begin(), data.end());
      sent = data.size();
      return true;
    }
  }
  // Sleeps without the peer's lock, so the other end stays usable meanwhile. The wait is capped
  // first because the narrowing cast would wrap a larger value to a short one.
  GetClock().SleepMs(static_cast<uint32_t>(std::min<uint64_t>(waitMs, UINT32_MAX)));
  return false;
}

}  // namespace zql::platform
