// Device-change notices as the production tools expect them: a node change whenever the device
// tree changes, then an arrival or a removal of the volumes concerned, in that order.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zql::platform {

// The values are the event codes the programs test for.
enum class DeviceEventKind : uint32_t {
  NodeChange = 0x0007,
  Arrival = 0x8000,
  RemoveComplete = 0x8004,
};

struct DeviceEvent {
  DeviceEventKind kind = DeviceEventKind::NodeChange;
  // Arrival and removal: bit n for drive letter 'A' + n; 0 when the backend does not know the
  // letters (the programs then read the present letters again).
  uint32_t driveMask = 0;
  bool operator==(const DeviceEvent&) const = default;
};

using DeviceEventListener = std::function<void(const DeviceEvent&)>;
using ListenerId = uint64_t;

class DeviceEventService {
 public:
  virtual ~DeviceEventService() = default;
  // The listener is called on the thread that notices the change (the backend's own thread, or
  // the caller of a station's plug and unplug): a window forwards it with a queued call.
  virtual ListenerId Subscribe(DeviceEventListener listener) = 0;
  // When this returns the listener is not running and will not be called again, except when a
  // listener removes itself from inside its own call.
  virtual void Unsubscribe(ListenerId id) = 0;
  // What the operator must know of how changes are heard (a fallback in use); empty when nothing.
  virtual std::string Notice() const { return {}; }
};

// The listener list shared by the backends: they call Emit for each event, in order.
class DeviceEventDispatcher : public DeviceEventService {
 public:
  ListenerId Subscribe(DeviceEventListener listener) override;
  void Unsubscribe(ListenerId id) override;
  void Emit(const DeviceEvent& event);

 private:
  std::mutex listMu_;
  std::map<ListenerId, std::shared_ptr<DeviceEventListener>> listeners_;
  ListenerId nextId_ = 1;
  // Held while listeners run, so that Unsubscribe can wait for a call in progress.
  std::mutex emitMu_;
  std::thread::id emitting_;
};

// The event codes as the programs' device-change handlers receive them.
inline constexpr uint32_t kDeviceNodeChange = static_cast<uint32_t>(DeviceEventKind::NodeChange);
inline constexpr uint32_t kDeviceArrival = static_cast<uint32_t>(DeviceEventKind::Arrival);
inline constexpr uint32_t kDeviceRemoveComplete = static_cast<uint32_t>(DeviceEventKind::RemoveComplete);

// Decides whether a device event calls for a rescan. In drive-letter mode (the NT family) an
// arrival or removal counts only after a node change; outside it (ASPI, the 98/Me class) only
// node changes do.
class DeviceChangeFilter {
 public:
  bool Filter(uint32_t event, bool driveLetterMode);
  int NodeChanges() const { return nodeChanges_; }
  bool LastWasArrival() const { return lastArrival_; }
  void Reset() { nodeChanges_ = 0; lastArrival_ = false; }

 private:
  int nodeChanges_ = 0;
  bool lastArrival_ = false;
};

DeviceEventService& DeviceEvents();
void SetDeviceEvents(std::shared_ptr<DeviceEventService> service);

}  // namespace zql::platform
