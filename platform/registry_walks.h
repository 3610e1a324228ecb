// The walks by which the production tools clear what USB storage devices left in the device
// registry: device nodes by enumerator, device interfaces by class and the subkeys of a
// device-class key, each removing the entries its caller's rule picks. The rules shared by the
// tools are here too; each tool hands in its own vendor patterns.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace zql::platform {

// Instance ids and key names are read into buffers of this many characters.
inline constexpr size_t kRegistryNameChars = 260;

// The interface classes a USB disk registers: disk, partition, volume and USB device.
inline constexpr std::array<const char*, 4> kStorageInterfaceClasses = {
    "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",
    "{53F5630A-B6BF-11D0-94F2-00A0C91EFB8B}",
    "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}",
    "{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
};
// The human-interface class, where a disk's configuration interface registers.
inline constexpr const char* kHidInterfaceClass = "{4D1E55B2-F16F-11CF-88CB-001111000030}";

// "SYSTEM\CurrentControlSet\Control\DeviceClasses\" and the class guid in lower case.
std::string DeviceClassKeyPath(std::string_view classGuid);

// "VID_xxxx&PID_0005": the maker's own mass-storage product.
std::string MakerProductPattern(uint16_t vendorId);
// "VID_xxxx": any product of a vendor.
std::string VendorPattern(uint16_t vendorId);

// ASCII upper case: instance ids, paths and key names compare that way.
std::string UpperAscii(std::string_view text);
bool ContainsText(std::string_view text, std::string_view part);
bool ContainsAnyText(std::string_view text, const std::vector<std::string>& parts);

// The shared rules; `upper` is the upper-cased id, path or name.
// A node of the "USB" enumerator: a mass-storage function, an unconfigured device or one of the
// vendors' products.
bool IsStaleUsbNode(std::string_view service, std::string_view upper, const std::vector<std::string>& patterns);
// An interface of one of kStorageInterfaceClasses.
bool IsStaleStorageInterface(std::string_view upper);
// A subkey of a device-class key.
bool IsStaleClassKey(std::string_view upper, const std::vector<std::string>& patterns);

// What a walk is told after each entry it looked at (the windows handle their messages there).
using BetweenEntries = std::function<void()>;

// Walks the nodes of `enumerator` by index. `examine` returns true when it removed the node at
// the index; the walk then stays there, where the following node has moved. Nothing happens
// when the list cannot be built.
void WalkDeviceNodes(RegistryService& registry, std::string_view enumerator,
                     const std::function<bool(DeviceNodeList& list, uint32_t index)>& examine,
                     const BetweenEntries& between = {});
// The interfaces of `classGuid`, likewise; `examine` gets the path (nullopt when it cannot be
// read).
void WalkDeviceInterfaces(RegistryService& registry, std::string_view classGuid,
                          const std::function<bool(DeviceInterfaceList& list, uint32_t index,
                                                   const std::optional<std::string>& path)>& examine,
                          const BetweenEntries& between = {});
// The subkeys of the local-machine key `keyPath`, likewise; a key that does not open is skipped.
// The walk ends at the first name that cannot be read.
void WalkSubkeys(RegistryService& registry, std::string_view keyPath,
                 const std::function<bool(RegistryKey& key, const std::string& name)>& examine,
                 const BetweenEntries& between = {});

}  // namespace zql::platform
