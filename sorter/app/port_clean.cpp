/*
 * Clears the registry entries that USB disks leave behind and shows each removal in the status
 * rows. The configured patterns are checked first, then passed to both cleanings, which use them
 * to pick the vendor's own devices. RunPortAlignment removes device nodes, then interfaces, then
 * device-class keys, and has the storage layer forget its letters last. One CleaningRows object
 * goes through all the passes, so the row position and the removal count run on from one to the
 * next.
 */
#include "sorter/app/port_clean.h"

#include <array>
#include <cctype>
#include <optional>
#include <string_view>

#include "platform/registry_walks.h"
#include "platform/text_format.h"

namespace zql::sorter {

namespace {

constexpr std::string_view kVidPrefix = "VID_";
constexpr std::string_view kPidPrefix = "&PID_";
constexpr size_t kIdDigits = 4;

bool HexDigits(std::string_view text) {
  // Exactly four characters are needed, so an empty or cut-off id fails here before the loop.
  if (text.size() != kIdDigits) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "VID_xxxx" or "VID_xxxx&PID_xxxx", upper case.
bool IsVendorPattern(std::string_view upper) {
  // The prefix is compared in upper case, so the caller must convert the text first.
  if (!upper.starts_with(kVidPrefix)) return false;
  upper.remove_prefix(kVidPrefix.size());
  if (upper.size() == kIdDigits) return HexDigits(upper);
  // After "VID_" the long form has 4 + 5 + 4 = 13 characters. The length is tested first, which
  // keeps the substr calls below within the text.
  return upper.size() == 2 * kIdDigits + kPidPrefix.size() && HexDigits(upper.substr(0, kIdDigits)) &&
         upper.substr(kIdDigits, kPidPrefix.size()) == kPidPrefix &&
         HexDigits(upper.substr(kIdDigits + kPidPrefix.size()));
}

// The node passes of the "USB" and "HID" enumerators: mass-storage functions, unconfigured
// devices and the configured vendors' products.
void CleanUsbLikeNodes(platform::RegistryService& registry, const char* enumerator, const char* textFormat,
                       const std::vector<std::string>& patterns, CleaningRows& rows) {
  platform::WalkDeviceNodes(
      registry, enumerator,
      [&](platform::DeviceNodeList& list, uint32_t index) {
        const std::string service = list.ServiceName(index, platform::kRegistryNameChars);
        const std::optional<std::string> id = list.InstanceId(index, platform::kRegistryNameChars);
        // A node whose id cannot be read is left in place, since there is nothing to judge it by.
        if (!id) return false;
        const std::string upper = platform::UpperAscii(*id);
        if (!platform::IsStaleUsbNode(service, upper, patterns)) return false;
        // The number is the count before this removal, so the first node removed in a run shows 0.
        // A failed removal shows no row and uses up no number.
        const std::string text = FormatText(textFormat, {rows.removed, upper});
        if (!list.Remove(index)) return false;
        rows.Show(text);
        rows.removed += 1;
        return true;
      },
      [&] { rows.Pump(); });
}

}  // namespace

std::vector<std::string> PortAlignmentPatterns(const platform::BuildValues& values,
                                               const std::function<void(const std::string&)>& refused) {
  std::vector<std::string> patterns;
  for (size_t i = 1; i <= kVendorPatternCount; ++i) {
    const std::string key = FormatText("Pattern%d", {i});
    const std::string upper = platform::UpperAscii(values.GetString(kPortAlignmentSection, key));
    if (IsVendorPattern(upper)) {
      // Accepted patterns keep their order and close up: if Pattern2 is refused, Pattern3 becomes
      // the second entry. An empty list is a possible result.
      patterns.push_back(upper);
    } else if (refused) {
      refused(FormatText("[%s] %s = \"%s\" is no vendor pattern; it is left out", {kPortAlignmentSection, key, upper}));
    }
  }
  return patterns;
}

void CleaningRows::Show(const std::string& text) {
  // The row advances before it is used. Since row_ starts at 0, the first text goes to row 1, the
  // fifteenth to row 15 and the sixteenth to row 0.
  row_ = (row_ + 1) % kCleaningRows;
  view_.ShowRow(row_, text, kCleaningTextColour);
}

int CleanUsbRegistry(platform::RegistryService& registry, const std::vector<std::string>& patterns,
                     CleaningRows& rows) {
  platform::WalkDeviceNodes(
      registry, "USBSTOR",
      [&](platform::DeviceNodeList& list, uint32_t index) {
        // No pattern is consulted in this pass: a readable id is enough for a removal attempt,
        // whatever the vendor.
        const std::optional<std::string> id = list.InstanceId(index, platform::kRegistryNameChars);
        if (!id) return false;
        const std::string text = FormatText("A%d-%s", {rows.removed, *id});
        if (!list.Remove(index)) return false;
        rows.Show(text);
        rows.removed += 1;
        return true;
      },
      [&] { rows.Pump(); });

  // The letter in front of the number tells the passes apart while the count runs on. After three
  // removals under "USBSTOR" the first row here starts with "B3-".
  CleanUsbLikeNodes(registry, "USB", "B%d-%s", patterns, rows);

  platform::WalkDeviceNodes(
      registry, "STORAGE",
      [&](platform::DeviceNodeList& list, uint32_t index) {
        const std::optional<std::string> id = list.InstanceId(index, platform::kRegistryNameChars);
        if (!id) return false;
        // Compared as read: the system writes these ids in upper case.
        const std::string text = FormatText("C%d-%s", {rows.removed, *id});
        // The test comes before Remove in the condition, so nodes of fixed volumes are never
        // handed to it. Searching the finished text equals searching the id, as the "C" and number
        // in front cannot contain the word.
        if (!platform::ContainsText(text, "REMOVABLEMEDIA") || !list.Remove(index)) return false;
        rows.Show(text);
        rows.removed += 1;
        return true;
      },
      [&] { rows.Pump(); });

  CleanUsbLikeNodes(registry, "HID", "\nH%d-%s", patterns, rows);
  // The result is 1 even when nothing was removed; the number of removals is in rows.removed.
  return 1;
}

void CleanUsbInterfaces(platform::RegistryService& registry, const std::vector<std::string>& patterns,
                        CleaningRows& rows) {
  std::vector<const char*> classes(platform::kStorageInterfaceClasses.begin(),
                                   platform::kStorageInterfaceClasses.end());
  // The HID class joins the storage classes in one list, so both loops below cover the same
  // classes.
  classes.push_back(platform::kHidInterfaceClass);

  for (const char* classGuid : classes) {
    // Wrapping in string_view compares the characters; two plain pointers would be compared by
    // address.
    const bool hid = std::string_view(classGuid) == platform::kHidInterfaceClass;
    platform::WalkDeviceInterfaces(
        registry, classGuid,
        [&](platform::DeviceInterfaceList& list, uint32_t index, const std::optional<std::string>& path) {
          if (!path) return false;
          const std::string upper = platform::UpperAscii(*path);
          // HID interfaces must contain a configured pattern, because keyboards and mice use that
          // class too. Storage interfaces are judged by their path alone, without the patterns.
          const bool stale = hid ? platform::ContainsAnyText(upper, patterns) : platform::IsStaleStorageInterface(upper);
          if (!stale || !list.Remove(index)) return false;
          rows.Show(upper);
          rows.removed += 1;
          return true;
        },
        [&] { rows.Pump(); });
  }

  // A second loop, so the interfaces of every class are gone before any class key is deleted.
  for (const char* classGuid : classes) {
    platform::WalkSubkeys(
        registry, platform::DeviceClassKeyPath(classGuid),
        [&](platform::RegistryKey& key, const std::string& name) {
          // Upper case serves only the comparison; the key is deleted and shown under its name as
          // read.
          if (!platform::IsStaleClassKey(platform::UpperAscii(name), patterns)) return false;
          if (!platform::DeleteKeyTree(key, name)) return false;
          rows.Show(name);
          rows.removed += 1;
          return true;
        },
        [&] { rows.Pump(); });
  }
}

void RunPortAlignment(const std::vector<std::string>& patterns, const LanguageTexts& language,
                      const PortAlignmentServices& services, PortAlignmentView& view) {
  view.Message(language.Get("BUTTON", "RE-PORT1"));
  // Created anew for each run, so numbering starts again at 0 and the rows at the top.
  CleaningRows rows(view);
  CleanUsbRegistry(services.registry, patterns, rows);
  CleanUsbInterfaces(services.registry, patterns, rows);
  // Where the storage layer keeps letters of its own (Linux, the emulated station), the next
  // disks take them in the order they are plugged.
  services.storage.ForgetDriveLetters();
  view.Message(language.Get("BUTTON", "RE-PORT2"));
  // Cleared only once the second message is answered, so the last removals stay readable behind
  // it.
  view.ClearRows();
}

}  // namespace zql::sorter
