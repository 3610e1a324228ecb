// Power notices as the OEM programs expect them: a query before the machine suspends, and the
// resume after it. Backends: the emulated dispatcher, which a station's tests drive, and on Linux
// logind's PrepareForSleep signal (platform/qt/logind_power.h).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace zql::platform {

// The values are the codes the programs' power handlers test for.
enum class PowerEventKind : uint32_t { SuspendQuery = 0, Resume = 7 };

using PowerEventListener = std::function<void(PowerEventKind)>;

class PowerEventService {
 public:
  virtual ~PowerEventService() = default;
  // Called on the thread that notices the event: a window forwards it with a queued call.
  virtual uint64_t Subscribe(PowerEventListener listener) = 0;
  virtual void Unsubscribe(uint64_t id) = 0;
};

// The listener list the backends share; the emulated backend is this alone, its Emit called by
// whoever plays the machine.
class PowerEventDispatcher : public PowerEventService {
 public:
  uint64_t Subscribe(PowerEventListener listener) override;
  void Unsubscribe(uint64_t id) override;
  void Emit(PowerEventKind kind);

 private:
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<PowerEventListener>> listeners_;
  uint64_t nextId_ = 1;
};

// logind's PrepareForSleep argument: true before the machine sleeps, false once it woke.
inline PowerEventKind PowerEventOfPrepareForSleep(bool sleeping) {
  return sleeping ? PowerEventKind::SuspendQuery : PowerEventKind::Resume;
}

// Without a service installed an emulated dispatcher serves, which nothing drives.
PowerEventService& PowerEvents();
void SetPowerEvents(std::shared_ptr<PowerEventService> service);

}  // namespace zql::platform
