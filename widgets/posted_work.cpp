#include "widgets/posted_work.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <utility>

namespace zql::widgets {

namespace {
// One event per handed-over call; the window runs every call queued so far.
const QEvent::Type kPostedWorkEvent = static_cast<QEvent::Type>(QEvent::User + 5);
}  // namespace

// The wake-up event is known by its address, taken under the queue's lock: the window never
// reads what another thread handed over before that lock orders the two threads.
void PostedWork::Post(QObject* target, std::function<void()> work) {
  auto* wake = new QEvent(kPostedWorkEvent);
  std::lock_guard lock(mu_);
  work_.push_back(std::move(work));
  wakeUps_.push_back(wake);
  // Posted under the queue's lock too: Qt's own list of posted events is guarded by a lock the
  // thread checker cannot see, and workers post at once.
  QCoreApplication::postEvent(target, wake);
}

void PostedWork::OnThreadOf(QObject* target, std::function<void()> work) {
  if (QThread::currentThread() == target->thread()) {
    work();
    return;
  }
  Post(target, std::move(work));
}

bool PostedWork::RunIfWakeUp(const QEvent* event) {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(wakeUps_.begin(), wakeUps_.end(), event);
    if (it == wakeUps_.end()) return false;
    wakeUps_.erase(it);
    work.swap(work_);
  }
  for (auto& call : work) call();
  return true;
}

}  // namespace zql::widgets
