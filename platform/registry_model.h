// An in-memory device registry for tests and demo runs: device nodes with their instance ids
// and services, device interfaces by class, and a key tree of the local-machine hive. Entries
// keep the order they were added in; removing one moves the following ones up by one index.
// Any operation can be made to fail for a chosen target.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace zql::platform {

enum class RegistryFault {
  ListNodes,        // target: an enumerator; its node list cannot be built
  ReadInstanceId,   // target: an instance id
  RemoveNode,       // target: an instance id
  ListInterfaces,   // target: a class guid
  ReadDevicePath,   // target: a device path
  RemoveInterface,  // target: a device path
  OpenKey,          // target: a key path ("SYSTEM\...\Name"), by any route it is opened
  DeleteKey,        // target: a key path
};

// Used from one thread at a time. Lists and keys handed out refer to the model and must not
// outlive it.
class RegistryModel : public RegistryService {
 public:
  RegistryModel();
  ~RegistryModel() override;

  // The node's enumerator is its instance id up to the first "\".
  void AddDeviceNode(std::string instanceId, std::string service = {});
  void AddDeviceInterface(std::string classGuid, std::string devicePath);
  // Creates the key and every missing key above it.
  void AddKey(std::string_view path);
  // Targets, enumerators, class guids and key names match without regard to case.
  void InjectFault(RegistryFault fault, std::string_view target);

  // What is left, in order.
  std::vector<std::string> DeviceNodeIds() const;
  std::vector<std::string> DeviceInterfacePaths(std::string_view classGuid) const;
  bool KeyExists(std::string_view path) const;
  std::vector<std::string> Subkeys(std::string_view path) const;

  std::unique_ptr<DeviceNodeList> DeviceNodes(std::string_view enumerator) override;
  std::unique_ptr<DeviceInterfaceList> DeviceInterfaces(std::string_view classGuid) override;
  std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path) override;

 private:
  struct Node {
    uint64_t serial;
    std::string instanceId;
    std::string service;
  };
  struct Interface {
    uint64_t serial;
    std::string classGuid;
    std::string path;
  };
  struct Key;

  friend class ModelNodeList;
  friend class ModelInterfaceList;
  friend class ModelKey;

  bool Faulty(RegistryFault fault, std::string_view target) const;
  const Node* FindNode(uint64_t serial) const;
  const Interface* FindInterface(uint64_t serial) const;
  bool EraseNode(uint64_t serial);
  bool EraseInterface(uint64_t serial);
  std::shared_ptr<Key> FindKey(std::string_view path) const;

  uint64_t nextSerial_ = 1;
  std::vector<Node> nodes_;
  std::vector<Interface> interfaces_;
  std::shared_ptr<Key> root_;
  std::set<std::pair<RegistryFault, std::string>> faults_;
};

}  // namespace zql::platform
