#include "platform/network.h"

#include <mutex>

namespace zql::platform {

namespace {

class NoNetwork : public NetworkService {
 public:
  std::optional<std::vector<uint8_t>> FirstAdapterAddress() override { return std::nullopt; }
};

std::mutex g_mu;
std::shared_ptr<NetworkService> g_service;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<NetworkService>> g_retired;

}  // namespace

NetworkService& Network() {
  std::lock_guard lock(g_mu);
  if (!g_service) g_service = std::make_shared<NoNetwork>();
  return *g_service;
}

void SetNetwork(std::shared_ptr<NetworkService> service) {
  std::lock_guard lock(g_mu);
  if (g_service) g_retired.push_back(g_service);
  g_service = std::move(service);
}

}  // namespace zql::platform
