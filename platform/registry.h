// The device registry service: device nodes, device interfaces and the class keys of the
// local-machine hive, as far as the production tool cleans them between runs. Linux keeps no
// stale entries of unplugged disks, so its backend offers nothing; the emulated model
// (platform/registry_model.h) lets tests fill and break a registry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zql::platform {

// The device nodes of one enumerator in all classes, present or not, walked by member index.
// Removing a node closes the gap: the node that followed it takes its index.
class DeviceNodeList {
 public:
  virtual ~DeviceNodeList() = default;
  // False past the last node.
  virtual bool Exists(uint32_t index) = 0;
  // The instance id; nullopt when it cannot be read or does not fit `bufferChars` characters
  // with its terminator.
  virtual std::optional<std::string> InstanceId(uint32_t index, size_t bufferChars) = 0;
  // The name of the node's service; empty when the node has none or it does not fit.
  virtual std::string ServiceName(uint32_t index, size_t bufferChars) = 0;
  virtual bool Remove(uint32_t index) = 0;
};

// The interfaces of one device-interface class, present or not, walked by index; removal
// closes the gap as above.
class DeviceInterfaceList {
 public:
  virtual ~DeviceInterfaceList() = default;
  virtual bool Exists(uint32_t index) = 0;
  // The device path, however long; nullopt when the detail cannot be read.
  virtual std::optional<std::string> DevicePath(uint32_t index) = 0;
  virtual bool Remove(uint32_t index) = 0;
};

// An open registry key. Subkeys are walked by index; deleting one closes the gap.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // nullopt past the last subkey or when the name does not fit `bufferChars` with its terminator.
  virtual std::optional<std::string> SubkeyName(uint32_t index, size_t bufferChars) = 0;
  // Opens a direct subkey for reading, creating subkeys and setting values; nullptr on failure.
  virtual std::unique_ptr<RegistryKey> OpenSubkey(std::string_view name) = 0;
  // Deletes a direct subkey that has no subkeys of its own.
  virtual bool DeleteSubkey(std::string_view name) = 0;
};

class RegistryService {
 public:
  virtual ~RegistryService() = default;
  // `enumerator` such as "USBSTOR"; nullptr when the list cannot be built.
  virtual std::unique_ptr<DeviceNodeList> DeviceNodes(std::string_view enumerator) = 0;
  // `classGuid` in braces, as "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"; nullptr when the list
  // cannot be built.
  virtual std::unique_ptr<DeviceInterfaceList> DeviceInterfaces(std::string_view classGuid) = 0;
  // A key of the local-machine hive ("SYSTEM\CurrentControlSet\...") opened with full access;
  // nullptr when it cannot be opened.
  virtual std::unique_ptr<RegistryKey> OpenLocalMachineKey(std::string_view path) = 0;
};

// Without an installed service (Linux, station runs without a model) every enumeration is
// empty and no key opens.
RegistryService& Registry();
void SetRegistry(std::shared_ptr<RegistryService> service);

// Deletes subkey `name` of `parent` with everything below it, depth first. Stops at the first
// failure and returns false; what was deleted before it stays deleted.
bool DeleteKeyTree(RegistryKey& parent, std::string_view name);

}  // namespace zql::platform
