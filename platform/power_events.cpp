/*
 * Keeps the listeners in a map by id and calls them in the order they subscribed, since ids only
 * grow. One service for the whole process sits behind a mutex of its own and is made at first use
 * if none was installed.
 */
#include "platform/power_events.h"

#include <vector>

namespace zql::platform {

uint64_t PowerEventDispatcher::Subscribe(PowerEventListener listener) {
  std::lock_guard lock(mu_);
  const uint64_t id = nextId_++;
  listeners_.emplace(id, std::make_shared<PowerEventListener>(std::move(listener)));
  return id;
}

void PowerEventDispatcher::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void PowerEventDispatcher::Emit(PowerEventKind kind) {
  // Listeners run after the lock is released, so one may subscribe or unsubscribe from inside its
  // call. One removed meanwhile may still get this notice: the snapshot keeps it alive.
  std::vector<std::shared_ptr<PowerEventListener>> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, listener] : listeners_) snapshot.push_back(listener);
  }
  for (const auto& listener : snapshot) (*listener)(kind);
}

namespace {
std::mutex g_powerMu;
std::shared_ptr<PowerEventService> g_power;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<PowerEventService>> g_powerRetired;
}  // namespace

PowerEventService& PowerEvents() {
  std::lock_guard lock(g_powerMu);
  if (!g_power) g_power = std::make_shared<PowerEventDispatcher>();
  return *g_power;
}

void SetPowerEvents(std::shared_ptr<PowerEventService> service) {
  std::lock_guard lock(g_powerMu);
  if (g_power) g_powerRetired.push_back(g_power);
  g_power = std::move(service);
}

}  // namespace zql::platform
