#include "platform/maker_driver.h"

#include <mutex>
#include <vector>

namespace zql::platform {

namespace {

// No such driver on this machine: no device exposes its class.
class NoMakerDriver : public MakerDriverService {
 public:
  uint32_t EnumerateInterface(std::string_view, uint32_t) override { return kErrorNoMoreItems; }
  std::optional<std::string> InterfacePath(std::string_view, uint32_t) override { return std::nullopt; }
  Handle Open(std::string_view) override { return kInvalidHandle; }
  bool Close(Handle) override { return false; }
  bool Control(Handle, uint32_t, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t* returned) override {
    if (returned) *returned = 0;
    return false;
  }
};

std::mutex g_makerDriverMu;
std::shared_ptr<MakerDriverService> g_makerDriver;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<MakerDriverService>> g_makerDriverRetired;

}  // namespace

MakerDriverService& MakerDriver() {
  std::lock_guard lock(g_makerDriverMu);
  if (!g_makerDriver) g_makerDriver = std::make_shared<NoMakerDriver>();
  return *g_makerDriver;
}

void SetMakerDriver(std::shared_ptr<MakerDriverService> service) {
  std::lock_guard lock(g_makerDriverMu);
  if (g_makerDriver) g_makerDriverRetired.push_back(g_makerDriver);
  g_makerDriver = std::move(service);
}

}  // namespace zql::platform
