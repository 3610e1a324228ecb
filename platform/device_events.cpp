#include "platform/device_events.h"

#include <vector>

namespace zql::platform {

ListenerId DeviceEventDispatcher::Subscribe(DeviceEventListener listener) {
  std::lock_guard lock(listMu_);
  ListenerId id = nextId_++;
  listeners_.emplace(id, std::make_shared<DeviceEventListener>(std::move(listener)));
  return id;
}

void DeviceEventDispatcher::Unsubscribe(ListenerId id) {
  {
    std::lock_guard lock(listMu_);
    listeners_.erase(id);
    // A listener that removes itself is inside Emit on this very thread: nothing to wait for.
    if (emitting_ == std::this_thread::get_id()) return;
  }
  // Wait for a call that may have started before the erase.
  std::lock_guard wait(emitMu_);
}

void DeviceEventDispatcher::Emit(const DeviceEvent& event) {
  std::lock_guard emitting(emitMu_);
  std::vector<std::pair<ListenerId, std::shared_ptr<DeviceEventListener>>> snapshot;
  {
    std::lock_guard lock(listMu_);
    emitting_ = std::this_thread::get_id();
    snapshot.assign(listeners_.begin(), listeners_.end());
  }
  for (const auto& [id, listener] : snapshot) {
    {
      // One removed by an earlier listener of this same event is not called.
      std::lock_guard lock(listMu_);
      if (listeners_.find(id) == listeners_.end()) continue;
    }
    (*listener)(event);
  }
  std::lock_guard lock(listMu_);
  emitting_ = std::thread::id();
}

namespace {

std::mutex g_eventsMu;
std::shared_ptr<DeviceEventService> g_eventsService;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<DeviceEventService>> g_eventsRetired;

}  // namespace

DeviceEventService& DeviceEvents() {
  std::lock_guard lock(g_eventsMu);
  // Without a station or the Linux monitor nothing ever reports a change.
  if (!g_eventsService) g_eventsService = std::make_shared<DeviceEventDispatcher>();
  return *g_eventsService;
}

void SetDeviceEvents(std::shared_ptr<DeviceEventService> service) {
  std::lock_guard lock(g_eventsMu);
  if (g_eventsService) g_eventsRetired.push_back(g_eventsService);
  g_eventsService = std::move(service);
}

bool DeviceChangeFilter::Filter(uint32_t event, bool driveLetterMode) {
  switch (event) {
    case kDeviceNodeChange:
      if (driveLetterMode) {
        ++nodeChanges_;
        return false;
      }
      return true;
    case kDeviceArrival:
    case kDeviceRemoveComplete:
      if (driveLetterMode) {
        if (nodeChanges_ == 0) return false;
        nodeChanges_ = 0;
        return true;
      }
      lastArrival_ = event == kDeviceArrival;
      return false;
    default:
      return false;
  }
}

}  // namespace zql::platform
