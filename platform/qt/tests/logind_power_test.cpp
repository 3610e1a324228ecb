// logind's sleep signal turned into the programs' power notices, from messages made here as the
// bus would deliver them.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <vector>

#include "platform/qt/logind_power.h"

namespace zql::platform {
namespace {

QDBusMessage Signal(const QList<QVariant>& arguments) {
  QDBusMessage message =
      QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
  message.setArguments(arguments);
  return message;
}

TEST(platform_LogindPower, SleepAndWakeAreTheQueryAndTheResume) {
  LogindPowerEvents power;
  std::vector<PowerEventKind> heard;
  const uint64_t id = power.Subscribe([&](PowerEventKind kind) { heard.push_back(kind); });
  power.OnPrepareForSleep(Signal({true}));
  power.OnPrepareForSleep(Signal({false}));
  EXPECT_EQ(heard, (std::vector<PowerEventKind>{PowerEventKind::SuspendQuery, PowerEventKind::Resume}));
  // anything but one boolean is no notice
  for (const QList<QVariant>& bad : {QList<QVariant>{}, QList<QVariant>{QString("true")}, QList<QVariant>{1},
                                     QList<QVariant>{true, false}}) {
    power.OnPrepareForSleep(Signal(bad));
  }
  power.OnPrepareForSleep(QDBusMessage::createMethodCall("org.freedesktop.login1", "/", "x", "PrepareForSleep")
                          << true);
  EXPECT_EQ(heard.size(), 2u);
  power.Unsubscribe(id);
  power.OnPrepareForSleep(Signal({true}));
  EXPECT_EQ(heard.size(), 2u);
}

}  // namespace
}  // namespace zql::platform
