// The network adapters of this machine, read from sysfs (<root>/class/net/<name>/address).
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/network.h"

namespace zql::platform {

class LinuxNetwork : public NetworkService {
 public:
  explicit LinuxNetwork(std::filesystem::path sysfsRoot = "/sys");
  // The adapter with the lowest interface index, leaving out the loopback and adapters whose
  // address is all zero (tunnels and the like have no hardware of their own).
  std::optional<std::vector<uint8_t>> FirstAdapterAddress() override;

 private:
  const std::filesystem::path root_;
};

// "00:1a:2b:3c:4d:5e" -> its bytes; nullopt when it is not colon-separated hexadecimal bytes.
std::optional<std::vector<uint8_t>> ParseHardwareAddress(std::string_view text);

}  // namespace zql::platform
