// The power service on Linux: logind's PrepareForSleep signal on the system bus, true before the
// machine sleeps (the suspend query) and false once it woke (the resume). A message whose
// arguments are not one boolean is not a notice and is dropped. Needs a running Qt event loop.
#pragma once
#include <QDBusMessage>
#include <QObject>

#include "platform/power_events.h"

namespace zql::platform {

class LogindPowerEvents : public QObject, public PowerEventDispatcher {
  Q_OBJECT

 public:
  LogindPowerEvents();
  // False when the system bus could not be reached; nothing is heard then.
  bool Connected() const { return connected_; }

 public Q_SLOTS:
  // The signal as the bus delivers it (tests hand it a message of their own).
  void OnPrepareForSleep(const QDBusMessage& message);

 private:
  bool connected_ = false;
};

}  // namespace zql::platform
