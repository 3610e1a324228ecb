#include "platform/registry.h"

#include <mutex>
#include <vector>

namespace zql::platform {

namespace {

// Subkey names met while deleting a tree, in characters with the terminator.
constexpr size_t kTreeNameChars = 257;

class EmptyNodes : public DeviceNodeList {
 public:
  bool Exists(uint32_t) override { return false; }
  std::optional<std::string> InstanceId(uint32_t, size_t) override { return std::nullopt; }
  std::string ServiceName(uint32_t, size_t) override { return {}; }
  bool Remove(uint32_t) override { return false; }
};

class EmptyInterfaces : public DeviceInterfaceList {
 public:
  bool Exists(uint32_t) override { return false; }
  std::optional<std::string> DevicePath(uint32_t) override { return std::nullopt; }
  bool Remove(uint32_t) override { return false; }
};

// Linux keeps nothing of disks that were unplugged.
class NoRegistry : public RegistryService {
 public:
  std::unique_ptr<DeviceNodeList> DeviceNodes(std::string_view) override { return std::make_unique<EmptyNodes>(); }
  std::unique_ptr<DeviceInterfaceList> DeviceInterfaces(std::string_view) override {
    return std::make_unique<EmptyInterfaces>();
  }
  std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view) override { return nullptr; }
};

std::mutex g_registryMu;
std::shared_ptr<RegistryService> g_registry;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<RegistryService>> g_registryRetired;

}  // namespace

RegistryService& Registry() {
  std::lock_guard lock(g_registryMu);
  if (!g_registry) g_registry = std::make_shared<NoRegistry>();
  return *g_registry;
}

void SetRegistry(std::shared_ptr<RegistryService> service) {
  std::lock_guard lock(g_registryMu);
  if (g_registry) g_registryRetired.push_back(g_registry);
  g_registry = std::move(service);
}

bool DeleteKeyTree(RegistryKey& parent, std::string_view name) {
  {
    std::unique_ptr<RegistryKey> key = parent.OpenSubkey(name);
    if (!key) return false;
    // Always the first subkey: each deletion moves the next one into its place.
    while (std::optional<std::string> child = key->SubkeyName(0, kTreeNameChars)) {
      if (!DeleteKeyTree(*key, *child)) return false;
    }
  }  // closed before it is deleted
  return parent.DeleteSubkey(name);
}

}  // namespace zql::platform
