// The network adapters, as far as the production tool needs them: the hardware address of the
// first one, which identifies the test station.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace zql::platform {

class NetworkService {
 public:
  virtual ~NetworkService() = default;
  // The first adapter's hardware address (as long as the adapter's own); nullopt when the
  // machine has no adapter or the list cannot be read.
  virtual std::optional<std::vector<uint8_t>> FirstAdapterAddress() = 0;
};

NetworkService& Network();
void SetNetwork(std::shared_ptr<NetworkService> service);

}  // namespace zql::platform
