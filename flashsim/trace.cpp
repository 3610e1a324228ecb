/*
 * Keeps a bounded queue of trace entries under one mutex: the oldest leave at the front and are
 * counted in dropped_, and readers get a copy.
 */
#include "flashsim/trace.h"

#include <algorithm>

namespace zql::flashsim {

void Trace::Record(TraceEntry entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  while (entries_.size() > limit_) {
    entries_.pop_front();
    ++dropped_;
  }
}

std::vector<TraceEntry> Trace::Entries() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void Trace::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  dropped_ = 0;
}

size_t Trace::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Trace::SetLimit(size_t limit) {
  std::lock_guard lock(mu_);
  // A limit of 0 becomes 1, so the newest entry stays.
  limit_ = std::max<size_t>(limit, 1);
  while (entries_.size() > limit_) {
    entries_.pop_front();
    ++dropped_;
  }
}

}  // namespace zql::flashsim
