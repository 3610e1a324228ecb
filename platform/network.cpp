#include "platform/network.h"

#include <mutex>

namespace zql::platform {

namespace {

class NoNetwork : public NetworkService {
 public:
  std::optional<std::vector<uint8_t>> FirstAdapterAddress() override { return std::nullopt; }
};

std::mutex g_networkMu;
std::shared_ptr<NetworkService> g_networkService;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<NetworkService>> g_networkRetired;

}  // namespace

NetworkService& Network() {
  std::lock_guard lock(g_networkMu);
  if (!g_networkService) g_networkService = std::make_shared<NoNetwork>();
  return *g_networkService;
}

void SetNetwork(std::shared_ptr<NetworkService> service) {
  std::lock_guard lock(g_networkMu);
  if (g_networkService) g_networkRetired.push_back(g_networkService);
  g_networkService = std::move(service);
}

}  // namespace zql::platform
