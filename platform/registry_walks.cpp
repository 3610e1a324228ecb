/*
 * Steps by index through nodes, interfaces or subkeys and lets the caller's function examine, and
 * perhaps remove, each one. The walks share one rule: the index moves on only when the entry was
 * kept. The matching helpers search with case, so the text must be upper-cased with UpperAscii
 * before it reaches the stale-entry rules.
 */
#include "platform/registry_walks.h"

#include <memory>

#include "platform/text_format.h"

namespace zql::platform {

namespace {

constexpr std::string_view kDeviceClassesKey = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

// Plain range tests keep the result independent of the locale and leave bytes outside ASCII
// letters as they are.
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string DeviceClassKeyPath(std::string_view classGuid) {
  std::string path(kDeviceClassesKey);
  for (char c : classGuid) path += LowerChar(c);
  return path;
}

// The id is padded to four upper-case digits, so 0x0ABC gives "VID_0ABC&PID_0005". Lower-case
// digits would not be found in upper-cased text.
std::string MakerProductPattern(uint16_t vendorId) { return FormatText("VID_%04X&PID_0005", {vendorId}); }
std::string VendorPattern(uint16_t vendorId) { return FormatText("VID_%04X", {vendorId}); }

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperChar(c);
  return upper;
}

bool ContainsText(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool ContainsAnyText(std::string_view text, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    // An empty pattern has to be skipped: find reports it in every text, and every entry would
    // then count as stale.
    if (!part.empty() && ContainsText(text, part)) return true;
  }
  return false;
}

bool IsStaleUsbNode(std::string_view service, std::string_view upper, const std::vector<std::string>& patterns) {
  // The service name is upper-cased here because it arrives as the registry spells it, unlike
  // `upper`.
  return UpperAscii(service) == "USBSTOR" || ContainsText(upper, "VID_0000&PID_0000") ||
         ContainsAnyText(upper, patterns);
}

bool IsStaleStorageInterface(std::string_view upper) {
  return ContainsText(upper, "REMOVABLEMEDIA") || ContainsText(upper, "USBSTOR");
}

bool IsStaleClassKey(std::string_view upper, const std::vector<std::string>& patterns) {
  return ContainsText(upper, "REMOVABLEMEDIA") || ContainsText(upper, "PROD_USB_MASS_STORAGE") ||
         ContainsAnyText(upper, patterns) || ContainsText(upper, "USBSTOR") || ContainsText(upper, "VID_0000");
}

void WalkDeviceNodes(RegistryService& registry, std::string_view enumerator,
                     const std::function<bool(DeviceNodeList& list, uint32_t index)>& examine,
                     const BetweenEntries& between) {
  std::unique_ptr<DeviceNodeList> list = registry.DeviceNodes(enumerator);
  if (!list) return;
  for (uint32_t index = 0; list->Exists(index);) {
    // The answer must match what happened. With nodes A, B and C, removing B at index 1 puts C
    // there, and index 1 is examined again. True without a removal would repeat the same node
    // forever; false after one would skip C.
    const bool removed = examine(*list, index);
    if (between) between();
    if (!removed) ++index;  // else the next node has moved into this place
  }
}

void WalkDeviceInterfaces(RegistryService& registry, std::string_view classGuid,
                          const std::function<bool(DeviceInterfaceList& list, uint32_t index,
                                                   const std::optional<std::string>& path)>& examine,
                          const BetweenEntries& between) {
  std::unique_ptr<DeviceInterfaceList> list = registry.DeviceInterfaces(classGuid);
  if (!list) return;
  for (uint32_t index = 0; list->Exists(index);) {
    // An unreadable path is still passed on, as nullopt, so the caller decides about that entry
    // and the walk continues.
    const bool removed = examine(*list, index, list->DevicePath(index));
    if (between) between();
    if (!removed) ++index;
  }
}

void WalkSubkeys(RegistryService& registry, std::string_view keyPath,
                 const std::function<bool(RegistryKey& key, const std::string& name)>& examine,
                 const BetweenEntries& between) {
  std::unique_ptr<RegistryKey> key = registry.OpenLocalMachineKey(keyPath);
  if (!key) return;
  uint32_t index = 0;
  // The key stays open for the whole walk, so the caller can delete subkeys through it. Names of
  // up to 259 characters fit.
  while (std::optional<std::string> name = key->SubkeyName(index, kRegistryNameChars)) {
    const bool removed = examine(*key, *name);
    if (between) between();
    if (!removed) ++index;
  }
}

}  // namespace zql::platform
