// The ASPI layer: a module loaded by name, with a support-information entry and a command
// entry that takes a 256-byte request block. The status byte of an executing request is written
// by the layer, possibly after the call returned, and polled by the caller.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace zql::platform {

namespace srb {
constexpr size_t kSize = 256;
constexpr size_t kCommand = 0;       // 2 = execute a SCSI command, 3 = abort a request
constexpr size_t kStatus = 1;        // 0 pending, 1 done, 2 aborted, 4 error
constexpr size_t kAdapter = 2;
constexpr size_t kFlags = 3;         // 0x08 data in, 0x10 data out
constexpr size_t kTarget = 8;
constexpr size_t kLun = 9;
constexpr size_t kDataLength = 12;   // u32
constexpr size_t kDataAddress = 16;  // u32: low half of the buffer address, kept for the record
constexpr size_t kSenseLength = 20;
constexpr size_t kCdbLength = 21;
constexpr size_t kCdb = 48;          // 12 command bytes (16 reserved)
constexpr uint8_t kExecuteCommand = 2;
constexpr uint8_t kAbortRequest = 3;
constexpr uint8_t kFlagDataIn = 0x08;
constexpr uint8_t kFlagDataOut = 0x10;
constexpr uint8_t kStatusPending = 0;
constexpr uint8_t kStatusDone = 1;
constexpr uint8_t kStatusAborted = 2;
constexpr uint8_t kStatusAbortFailed = 3;
constexpr uint8_t kStatusError = 4;
}  // namespace srb

// A request block. The 32-bit address field of the block cannot hold a pointer of this
// machine, so the data buffer travels beside the bytes; for an abort request `target` names the
// request to abort.
struct AspiRequest {
  uint8_t bytes[srb::kSize] = {};
  uint8_t* data = nullptr;
  AspiRequest* target = nullptr;

  uint8_t Status() const { return std::atomic_ref<const uint8_t>(bytes[srb::kStatus]).load(std::memory_order_acquire); }
  void SetStatus(uint8_t s) { std::atomic_ref<uint8_t>(bytes[srb::kStatus]).store(s, std::memory_order_release); }
};

using AspiSupportInfoFn = std::function<uint32_t()>;
using AspiSendCommandFn = std::function<uint32_t(AspiRequest*)>;

class LoadedModule {
 public:
  virtual ~LoadedModule() = default;
  // Empty function when the module has no such entry.
  virtual AspiSupportInfoFn FindSupportInfo(std::string_view entryName) = 0;
  virtual AspiSendCommandFn FindSendCommand(std::string_view entryName) = 0;
};

class ModuleService {
 public:
  virtual ~ModuleService() = default;
  // nullptr when no module of that name can be loaded.
  virtual std::unique_ptr<LoadedModule> LoadModule(std::string_view name) = 0;
};

ModuleService& Modules();
void SetModules(std::shared_ptr<ModuleService> service);

// The version class of the operating system, which decides between drive-letter and ASPI mode:
// 1 = 98, 3 = Me, 2 = 2000, 4 = XP, 5 = NT 6.x, 0 = any other. This system answers 5; tests may
// set any class.
int GetWindowsClass();
void SetWindowsClass(int windowsClass);

}  // namespace zql::platform
