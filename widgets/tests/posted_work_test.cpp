// Calls handed over from workers run on the window's thread, all of them, in the order given; an
// event that is no wake-up of the queue stays the window's own.
#include "widgets/posted_work.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>
#include <algorithm>
#include <thread>
#include <vector>

namespace zql::widgets {
namespace {

class Receiver : public QObject {
 public:
  bool event(QEvent* e) override {
    if (work.RunIfWakeUp(e)) return true;
    ++ownEvents;
    return QObject::event(e);
  }
  PostedWork work;
  int ownEvents = 0;
};

TEST(PostedWorkTest, WorkersCallsRunOnTheWindowThreadInOrder) {
  Receiver window;
  std::vector<int> order;
  std::vector<bool> onWindowThread;
  const QThread* windowThread = window.thread();
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      window.work.OnThreadOf(&window, [&, i] {
        order.push_back(i);
        onWindowThread.push_back(QThread::currentThread() == windowThread);
      });
    }
  });
  worker.join();
  EXPECT_TRUE(order.empty());  // nothing runs on the worker
  QEvent foreign(QEvent::User);
  QCoreApplication::sendEvent(&window, &foreign);
  QCoreApplication::processEvents();
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  EXPECT_EQ(std::count(onWindowThread.begin(), onWindowThread.end(), false), 0);
  EXPECT_GE(window.ownEvents, 1);  // the foreign event reached the window itself
  // On the window's thread a call runs at once.
  window.work.OnThreadOf(&window, [&] { order.push_back(99); });
  EXPECT_EQ(order.back(), 99);
}

}  // namespace
}  // namespace zql::widgets
