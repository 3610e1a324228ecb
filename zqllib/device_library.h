// The older device library's process-wide state and its one way out to a device: the counted
// open and close, the transport chosen at the first open (ASPI on the 95/98/Me class, the helper
// driver's relay on the NT class), and ExecuteCdb, through which every command block leaves.
// Single-threaded: the caller issues one command at a time.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aspi.h"
#include "platform/driver_services.h"

namespace zql::zqllib {

// Open results.
namespace open_result {
constexpr uint32_t kOpened = 0x80000000;
constexpr uint32_t kNoAspiLibrary = 0x80000001;
constexpr uint32_t kOutOfMemory = 0x80000003;
constexpr uint32_t kAspiEntryMissing = 0x80000005;
constexpr uint32_t kAspiUnusable = 0x80000006;
constexpr uint32_t kHelperDoesNotOpen = 0x80000007;
constexpr uint32_t kOldHelperStuck = 0x80000008;
}  // namespace open_result

constexpr std::string_view kLibraryBanner = "ZQLLIB VERSION = 03-22-2002 AM";
constexpr std::string_view kAspiModuleName = "WNASPI32.DLL";
constexpr std::string_view kAspiSupportEntry = "GetASPI32SupportInfo";
constexpr std::string_view kAspiSendEntry = "SendASPI32Command";
constexpr std::string_view kHelperDevicePath = "\\\\.\\ZqlHlpDr";

constexpr size_t kCdbSize = 12;
constexpr size_t kMaxSlots = 16;
// The relay buffer: a pass-through header area, then the data.
constexpr uint32_t kPassThroughHeaderArea = 48;
constexpr uint32_t kPassThroughHeaderLength = 44;
constexpr uint32_t kPassThroughClearedBytes = 52;
constexpr uint32_t kMaxTransfer = 131076;
constexpr uint32_t kPassThroughBufferSize = kPassThroughHeaderArea + kMaxTransfer;  // 131124

// Direction codes as ExecuteCdb takes them: the ASPI flag byte under ASPI, the pass-through
// DataIn byte under the helper. DirectionCode gives the one of the transport in use.
enum class Direction { None, In, Out };
uint8_t DirectionCode(Direction direction);
constexpr uint8_t kHelperDataIn = 1;
constexpr uint8_t kHelperDataOutOrNone = 0;

// ExecuteAspi's results beside the request's own error statuses.
constexpr uint8_t kAspiDone = 1;
constexpr uint8_t kAspiTimedOut = 2;
// ExecuteViaHelper's results.
constexpr uint8_t kHelperDone = 0;
constexpr uint8_t kHelperFailed = 2;

using LogCallback = std::function<void(std::string_view)>;

struct AspiAddress {
  uint8_t adapter = 0, target = 0, lun = 0;
};
struct HelperEntry {
  uint8_t targetIndex = 0, id = 0, letter = 0;
};

struct DeviceTable {
  uint8_t openCount = 0;
  uint8_t adapterCount = 0;
  LogCallback log;
  int windowsClass = 0;
  // ASPI: the module stays loaded from its first load to the end of the process.
  std::unique_ptr<platform::LoadedModule> aspiModule;
  platform::AspiSupportInfoFn aspiSupport;
  platform::AspiSendCommandFn aspiSend;
  std::unique_ptr<platform::AspiRequest> request;
  uint32_t lastAspiStatus = 0;
  std::unique_ptr<platform::DeviceHandle> helper;
  std::vector<uint8_t> passThrough;
  std::array<uint8_t, kMaxSlots> ids{};
  uint8_t deviceCount = 0;
  std::array<AspiAddress, kMaxSlots> aspi{};
  std::array<HelperEntry, kMaxSlots> helperEntries{};
  bool scanned = false;  // the first open's scan is done; later scans copy its ids
};

// The process's table (tests read it).
DeviceTable& Table();

uint32_t OpenDeviceLibrary(LogCallback log = nullptr);
// The open count left.
uint8_t CloseDeviceLibrary();
uint32_t LoadAspi();
bool AspiLoaded();
// Drops the loaded ASPI module, as the end of the process does (the library itself keeps it
// loaded across closes).
void UnloadAspi();

// 1 on success, 0 on failure.
int ExecuteCdb(uint8_t id, std::span<const uint8_t, kCdbSize> cdb, uint8_t* data, uint32_t length, uint8_t direction,
               uint16_t timeoutSeconds);
uint8_t ExecuteAspi(uint8_t adapter, uint8_t target, uint8_t lun, std::span<const uint8_t, kCdbSize> cdb, uint8_t* data,
                    uint32_t length, uint8_t flags, uint16_t timeoutSeconds);
uint8_t ExecuteViaHelper(uint8_t targetIndex, std::span<const uint8_t, kCdbSize> cdb, uint8_t* data, uint32_t length,
                         uint8_t direction, uint16_t timeoutSeconds);

// A line to the opener's log callback.
void Log(std::string_view line);

}  // namespace zql::zqllib
