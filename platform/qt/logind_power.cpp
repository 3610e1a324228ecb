/*
 * Subscribes to logind's sleep signal on the system bus and passes each valid notice to the
 * listeners through Emit, on the thread that runs the slot.
 */
#include "platform/qt/logind_power.h"

#include <QDBusConnection>
#include <QVariant>

namespace zql::platform {

namespace {
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSignal = "PrepareForSleep";
}  // namespace

LogindPowerEvents::LogindPowerEvents() {
  QDBusConnection bus = QDBusConnection::systemBus();
  connected_ = bus.isConnected() &&
               bus.connect(kService, kPath, kInterface, kSignal, this, SLOT(OnPrepareForSleep(QDBusMessage)));
}

void LogindPowerEvents::OnPrepareForSleep(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  // The type is tested before toBool, since QVariant would also convert the text "true" or the
  // number 1.
  if (message.type() != QDBusMessage::SignalMessage || arguments.size() != 1 ||
      arguments[0].metaType().id() != QMetaType::Bool) {
    return;
  }
  Emit(PowerEventOfPrepareForSleep(arguments[0].toBool()));
}

}  // namespace zql::platform
