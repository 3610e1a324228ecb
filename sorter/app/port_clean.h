// Port alignment of the sorting tool: the tool numbers its ports by drive-letter order, and a
// host that keeps the letters and device entries of every disk it has seen stops giving letters
// in plug order. The alignment removes the device nodes, interfaces and device-class keys that
// USB disks left behind (on the shared registry walks, with this tool's vendor patterns) and has
// the storage layer forget the letters of disks no longer plugged; the operator then plugs the
// disks in one by one in port order. Runs on the window thread while no port runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/build_values.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "sorter/language.h"

namespace zql::sorter {

inline constexpr size_t kCleaningRows = 16;
inline constexpr uint32_t kCleaningTextColour = 0xC80000;
inline constexpr size_t kVendorPatternCount = 4;
inline constexpr const char* kPortAlignmentSection = "PortAlignment";

// The four configured vendor patterns of [PortAlignment] Pattern1 .. Pattern4 in the build values,
// upper-cased. A value that is not "VID_" and four hexadecimal digits (optionally "&PID_" and
// four more) is left out and `refused` hears of it: an empty or short pattern would match, and so
// remove, the entries of every device.
std::vector<std::string> PortAlignmentPatterns(const platform::BuildValues& values,
                                               const std::function<void(const std::string&)>& refused = {});

// The window's side of the alignment. A test implements it with a recorder.
class PortAlignmentView {
 public:
  virtual ~PortAlignmentView() = default;
  // A message box with an OK button; returns once it is answered.
  virtual void Message(const std::string& text) = 0;
  // Status row `row` (0-15): the text in `textColour` on the window background, no progress.
  virtual void ShowRow(size_t row, const std::string& text, uint32_t textColour) = 0;
  // Every status row: no text, text colour 0, the window background, no progress.
  virtual void ClearRows() = 0;
  // Handles pending window messages between entries.
  virtual void PumpMessages() = 0;
};

// The cleaning's rows and its removal counter: each removal shown takes the next of the 16 status
// rows, the sixteenth wrapping round to the first.
class CleaningRows {
 public:
  explicit CleaningRows(PortAlignmentView& view) : view_(view) {}
  void Show(const std::string& text);
  void Pump() { view_.PumpMessages(); }
  // Raised after every removal; the node texts carry it.
  int removed = 0;

 private:
  PortAlignmentView& view_;
  size_t row_ = 0;
};

// Removes the device nodes of USB disks: every "USBSTOR" node, the "USB" and "HID" nodes of
// mass-storage functions, unconfigured devices and the configured vendors, and the "STORAGE"
// nodes of removable media. Returns 1.
int CleanUsbRegistry(platform::RegistryService& registry, const std::vector<std::string>& patterns,
                     CleaningRows& rows);
// Removes the storage interfaces of USB disks, the configuration interfaces of the configured
// vendors and then the device-class keys of the five interface classes.
void CleanUsbInterfaces(platform::RegistryService& registry, const std::vector<std::string>& patterns,
                        CleaningRows& rows);

struct PortAlignmentServices {
  platform::RegistryService& registry;
  platform::StorageService& storage;
};

// The Port Alignment button: the first message, both cleanings, the storage's letters forgotten,
// the second message, then every status row cleared.
void RunPortAlignment(const std::vector<std::string>& patterns, const LanguageTexts& language,
                      const PortAlignmentServices& services, PortAlignmentView& view);

}  // namespace zql::sorter
