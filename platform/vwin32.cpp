/*
 * Holds the DOS device-call service and the device-broadcast service behind one mutex, with
 * defaults until one is installed: device calls then fail, while broadcasts succeed.
 */
#include "platform/vwin32.h"

#include <mutex>
#include <vector>

namespace zql::platform {

namespace {

class NoVwin32 : public Vwin32Service {
 public:
  Handle Open() override { return kInvalidHandle; }
  bool Close(Handle) override { return false; }
  bool Call(Handle, uint32_t, Vwin32Registers&, std::span<uint8_t>) override { return false; }
};

class NobodyToTell : public DeviceBroadcastService {
 public:
  bool Broadcast(uint32_t, uint32_t, std::span<const uint8_t>) override { return true; }
};

std::mutex g_vwin32Mu;
std::shared_ptr<Vwin32Service> g_vwin32;
std::shared_ptr<DeviceBroadcastService> g_broadcasts;
// shared_ptr<void> lets one list keep both kinds of service alive for callers that still hold a
// reference; each is still destroyed as its own type.
std::vector<std::shared_ptr<void>> g_vwin32Retired;

}  // namespace

Vwin32Service& Vwin32() {
  std::lock_guard lock(g_vwin32Mu);
  // Also reached after SetVwin32 was given null, so there is an object to dereference below.
  if (!g_vwin32) g_vwin32 = std::make_shared<NoVwin32>();
  return *g_vwin32;
}

void SetVwin32(std::shared_ptr<Vwin32Service> service) {
  std::lock_guard lock(g_vwin32Mu);
  if (g_vwin32) g_vwin32Retired.push_back(g_vwin32);
  g_vwin32 = std::move(service);
}

DeviceBroadcastService& DeviceBroadcasts() {
  std::lock_guard lock(g_vwin32Mu);
  if (!g_broadcasts) g_broadcasts = std::make_shared<NobodyToTell>();
  return *g_broadcasts;
}

void SetDeviceBroadcasts(std::shared_ptr<DeviceBroadcastService> service) {
  std::lock_guard lock(g_vwin32Mu);
  if (g_broadcasts) g_vwin32Retired.push_back(g_broadcasts);
  g_broadcasts = std::move(service);
}

}  // namespace zql::platform
