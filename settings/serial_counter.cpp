/*
 * Hands out serials from one counter, with a mutex covering the counter, its start flag and its
 * store. Take reads, formats, advances and writes to the file as one step. SetStore belongs before
 * the first Take, since an advance made without a file name lives only in memory.
 */
#include "settings/serial_counter.h"

#include "platform/profile.h"

namespace zql::settings {

void SerialCounterCore::SetStore(SerialStore store) {
  std::lock_guard lock(mu_);
  store_ = std::move(store);
}

SerialCounterCore::Taken SerialCounterCore::Take(uint32_t loaded, const std::function<Step(uint32_t current)>& step) {
  std::lock_guard lock(mu_);
  // Compares with the value last loaded, not with the counter: loading 100 again while the counter
  // stands at 103 goes on from 103.
  if (!started_ || base_ != loaded) {
    started_ = true;
    base_ = loaded;
    current_ = loaded;
  }
  Taken taken;
  taken.serial = current_;
  // The mutex is held and not recursive, so `step` must not call back into this object.
  Step s = step(current_);
  taken.text = std::move(s.text);
  // An unchanged counter writes nothing and leaves `kept` true. After a failed write the counter
  // in memory has still moved on, so the next Take uses a new serial.
  if (s.next != current_) {
    current_ = s.next;
    if (!store_.file.empty())
      taken.kept = platform::WriteProfileString(store_.section, store_.key, std::to_string(current_), store_.file);
  }
  return taken;
}

void SerialCounterCore::Reset(uint32_t value) {
  std::lock_guard lock(mu_);
  started_ = true;
  base_ = value;
  current_ = value;
}

bool SerialCounterCore::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

uint32_t SerialCounterCore::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace zql::settings
