#include "drive/scsi_sender.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/aspi.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace zql::drive {

namespace {

constexpr const char* kAspiModuleName = "WNASPI32.DLL";
constexpr const char* kSupportInfoEntry = "GetASPI32SupportInfo";
constexpr const char* kSendCommandEntry = "SendASPI32Command";
constexpr uint32_t kPassThroughDataOffset = 48;
constexpr uint32_t kPassThroughBufferSize = kPassThroughDataOffset + kMaxTransferLength;  // 65,588
constexpr uint32_t kPollsPerSecond = 1000;

// A request that ran out of polls: the ASPI layer may still write its block and its data, so
// both stay here, untouched, until the layer itself is unloaded.
struct AbandonedRequest {
  std::unique_ptr<platform::AspiRequest> request;
  std::vector<uint8_t> data;
};

struct Transport {
  std::mutex mu;  // written only by enumeration and close, read by every sender call
  std::shared_ptr<platform::LoadedModule> module;
  platform::AspiSendCommandFn sendCommand;
  uint8_t adapterCount = 0;
  std::vector<AbandonedRequest> abandoned;
};

Transport& State() {
  static Transport t;
  return t;
}

std::atomic<bool> g_driveLetterMode{true};

int SendThroughAspi(const platform::AspiSendCommandFn& send, uint32_t address, const Cdb12& cdb, uint8_t* data,
                    uint32_t length, int direction) {
  namespace srb = platform::srb;
  auto request = std::make_unique<platform::AspiRequest>();
  // The layer writes into a buffer of the sender's own, so that a request given up on can
  // never write into the caller's memory afterwards.
  std::vector<uint8_t> bounce(length);
  if (direction == kDirOut && length) std::memcpy(bounce.data(), data, length);
  uint8_t* b = request->bytes;
  b[srb::kCommand] = srb::kExecuteCommand;
  b[srb::kAdapter] = static_cast<uint8_t>(address >> 8);
  b[srb::kTarget] = static_cast<uint8_t>(address);
  b[srb::kLun] = static_cast<uint8_t>(address >> 16);
  b[srb::kFlags] = direction == kDirIn ? srb::kFlagDataIn : direction == kDirOut ? srb::kFlagDataOut : 0;
  PutLe32(b + srb::kDataLength, length);
  PutLe32(b + srb::kDataAddress, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bounce.data())));
  b[srb::kSenseLength] = 0;
  b[srb::kCdbLength] = 12;
  std::memcpy(b + srb::kCdb, cdb.data(), cdb.size());
  request->data = length ? bounce.data() : nullptr;

  send(request.get());
  uint8_t status = srb::kStatusPending;
  auto& clock = platform::GetClock();
  for (uint32_t poll = 0; poll < kCommandTimeoutSeconds * kPollsPerSecond; ++poll) {
    status = request->Status();
    if (status != srb::kStatusPending) break;
    clock.SleepMs(1);
  }
  if (status == srb::kStatusPending) {
    status = srb::kStatusAborted;
    platform::AspiRequest abort;
    abort.bytes[srb::kCommand] = srb::kAbortRequest;
    abort.bytes[srb::kAdapter] = request->bytes[srb::kAdapter];
    abort.target = request.get();
    send(&abort);
    std::lock_guard lock(State().mu);
    State().abandoned.push_back({std::move(request), std::move(bounce)});
    return 0;
  }
  if (status != srb::kStatusDone) return 0;
  if (direction == kDirIn && length) std::memcpy(data, bounce.data(), length);
  return 1;
}

int SendThroughPassThrough(uint32_t handle, const Cdb12& cdb, uint8_t* data, uint32_t length, int direction) {
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(kPassThroughBufferSize, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  uint8_t* b = buffer.data();
  // The request cannot carry a single byte; it goes out as two, the second one zero on the way
  // out and dropped on the way in.
  uint32_t declared = length == 1 ? 2 : length;
  if (direction == kDirOut && length) std::memcpy(b + kPassThroughDataOffset, data, length);
  namespace spt = platform::spt;
  PutLe16(b + spt::kLength, spt::kHeaderSize);
  b[spt::kCdbLength] = 12;
  b[spt::kSenseLength] = 0;
  b[spt::kDataIn] = direction == kDirIn ? 1 : 0;
  PutLe32(b + spt::kTransferLength, declared);
  PutLe32(b + spt::kTimeOut, kCommandTimeoutSeconds);
  PutLe32(b + spt::kDataOffset, kPassThroughDataOffset);
  PutLe32(b + spt::kSenseOffset, 0);
  std::memcpy(b + spt::kCdb, cdb.data(), cdb.size());
  uint32_t inSize = spt::kHeaderSize + (direction == kDirOut ? kPassThroughDataOffset - spt::kHeaderSize + declared : 0);
  uint32_t outSize = spt::kHeaderSize + (direction == kDirIn ? kPassThroughDataOffset - spt::kHeaderSize + declared : 0);
  bool ok = platform::Storage().ScsiPassThrough(handle, b, inSize, outSize);
  if (!ok || b[spt::kScsiStatus] != 0) return 0;
  if (direction == kDirIn && length) std::memcpy(data, b + kPassThroughDataOffset, length);
  return 1;
}

}  // namespace

int SendScsiCommand(uint32_t handle, const Cdb12& cdb, void* data, uint32_t length, int direction) {
  if (length == 0) direction = kDirNone;
  if (direction != kDirNone && data == nullptr) return 0;
  // No route can carry more than its buffer holds; a longer request is refused, not cut.
  if (length > kMaxTransferLength) return 0;
  if (!g_driveLetterMode.load() && handle == kAspiAddressZero) handle = 0;
  platform::AspiSendCommandFn send;
  std::shared_ptr<platform::LoadedModule> keepLoaded;  // the entry point lives in the module
  {
    std::lock_guard lock(State().mu);
    send = State().sendCommand;
    keepLoaded = State().module;
  }
  auto* bytes = static_cast<uint8_t*>(data);
  if (send) return SendThroughAspi(send, handle, cdb, bytes, length, direction);
  return SendThroughPassThrough(handle, cdb, bytes, length, direction);
}

uint32_t LoadAspiLibrary() {
  UnloadAspiLibrary();
  std::shared_ptr<platform::LoadedModule> module = platform::Modules().LoadModule(kAspiModuleName);
  if (!module) return kAspiMissing;
  platform::AspiSupportInfoFn info = module->FindSupportInfo(kSupportInfoEntry);
  platform::AspiSendCommandFn send = module->FindSendCommand(kSendCommandEntry);
  if (!info || !send) return kAspiNoEntryPoint;
  uint32_t support = info();
  uint8_t status = static_cast<uint8_t>(support >> 8);
  uint8_t adapters = static_cast<uint8_t>(support);
  if (status != 1 || adapters == 0) return kAspiUnusable;
  std::lock_guard lock(State().mu);
  State().module = std::move(module);
  State().sendCommand = std::move(send);
  State().adapterCount = adapters;
  return kAspiLoaded;
}

void UnloadAspiLibrary() {
  std::lock_guard lock(State().mu);
  State().sendCommand = nullptr;
  State().module.reset();
  State().adapterCount = 0;
  // Nothing can complete a request once its layer is gone.
  State().abandoned.clear();
}

bool IsAspiLoaded() {
  std::lock_guard lock(State().mu);
  return static_cast<bool>(State().sendCommand);
}

uint8_t AspiAdapterCount() {
  std::lock_guard lock(State().mu);
  return State().adapterCount;
}

size_t AbandonedAspiRequests() {
  std::lock_guard lock(State().mu);
  return State().abandoned.size();
}

bool IsDriveLetterMode() { return g_driveLetterMode.load(); }
void SetDriveLetterMode(bool on) { g_driveLetterMode.store(on); }

}  // namespace zql::drive
