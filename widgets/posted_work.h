// The calls that port workers hand to a window: queued under a lock and run on the window's
// thread, each hand-over woken by an event posted to the window.
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class QEvent;
class QObject;

namespace zql::widgets {

class PostedWork {
 public:
  // Queues `work` and wakes `target` (the window that owns this queue) with an event.
  void Post(QObject* target, std::function<void()> work);
  // Runs `work` at once on `target`'s thread, else posts it there.
  void OnThreadOf(QObject* target, std::function<void()> work);
  // For the window's event(): runs every call queued so far when `event` is one of this queue's
  // wake-ups and says so; false for any other event, which the window handles itself.
  bool RunIfWakeUp(const QEvent* event);

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> work_;
  std::vector<const QEvent*> wakeUps_;  // the events that carry the queue's wake-ups
};

}  // namespace zql::widgets
