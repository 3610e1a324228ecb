#include "drive/scsi_sender.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/aspi.h"
#include "platform/aspi_executor.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/storage.h"

namespace zql::drive {

namespace {

constexpr const char* kAspiModuleName = "WNASPI32.DLL";
constexpr const char* kSupportInfoEntry = "GetASPI32SupportInfo";
constexpr const char* kSendCommandEntry = "SendASPI32Command";
constexpr uint32_t kPassThroughDataOffset = 48;
constexpr uint64_t kMsPerSecond = 1000;

// What became of one command, as far as the disk's answering goes.
enum class Outcome {
  Done,
  Failed,      // the disk answered, with an error
  TimedOut,    // no answer within the time-out
  Unreachable  // the handle reaches no device any longer
};

// A request that ran out of polls: the ASPI layer may still write its block and its data, so
// both stay here, untouched, until the layer itself is unloaded.
struct AbandonedRequest {
  std::unique_ptr<platform::AspiRequest> request;
  std::vector<uint8_t> data;
};

struct Transport {
  mutable std::mutex mu;  // written only by enumeration and close, read by every sender call
  std::shared_ptr<platform::LoadedModule> module;
  platform::AspiSendCommandFn sendCommand;
  uint8_t adapterCount = 0;
  std::vector<AbandonedRequest> abandoned;
  std::shared_ptr<const ScsiSender::OwnRoute> ownRoute;
};

// Only disks with a time-out or a lost handle on record have an entry.
struct AnswerRecord {
  uint32_t timeOutsInARow = 0;
  bool givenUp = false;
};
struct AnswerBook {
  mutable std::mutex mu;
  std::unordered_map<uint32_t, AnswerRecord> disks;
};

Outcome SendThroughAspi(Transport& transport, const platform::AspiSendCommandFn& send, uint32_t address, const Cdb12& cdb, uint8_t* data,
                        uint32_t length, int direction, uint32_t timeoutSeconds) {
  namespace srb = platform::srb;
  auto request = std::make_unique<platform::AspiRequest>();
  // The layer writes into a buffer of the sender's own, so that a request given up on can
  // never write into the caller's memory afterwards.
  std::vector<uint8_t> bounce(length);
  if (direction == kDirOut && length) std::memcpy(bounce.data(), data, length);
  platform::AspiCommand command;
  command.adapter = static_cast<uint8_t>(address >> 8);
  command.target = static_cast<uint8_t>(address);
  command.lun = static_cast<uint8_t>(address >> 16);
  command.flags = direction == kDirIn ? srb::kFlagDataIn : direction == kDirOut ? srb::kFlagDataOut : 0;
  command.cdb = cdb;
  command.data = length ? bounce.data() : nullptr;
  command.length = length;
  command.timeoutSeconds = timeoutSeconds;
  const platform::AspiOutcome outcome = platform::ExecuteAspiRequest(send, *request, command);
  if (outcome.aborted) {
    // Aborted, but a layer may still finish it late: the block and the buffer stay untouched
    // until the layer is unloaded.
    std::lock_guard lock(transport.mu);
    transport.abandoned.push_back({std::move(request), std::move(bounce)});
    return Outcome::TimedOut;
  }
  if (outcome.status != srb::kStatusDone) return Outcome::Failed;
  if (direction == kDirIn && length) std::memcpy(data, bounce.data(), length);
  return Outcome::Done;
}

// `received`, when given, takes the bytes a data-in command brought; null: a short reply fails.
Outcome SendThroughPassThrough(uint32_t handle, const Cdb12& cdb, uint8_t* data, uint32_t length, int direction,
                               uint32_t timeoutSeconds, uint32_t* received) {
  // The request cannot carry a single byte; it goes out as two, the second one zero on the way
  // out and dropped on the way in.
  uint32_t declared = length == 1 ? 2 : length;
  // Sized to the request, not to the largest one: most commands carry a sector or none, and a
  // line of disks sends thousands of them a second.
  std::vector<uint8_t> buffer;
  try {
    buffer.assign(size_t{kPassThroughDataOffset} + declared, 0);
  } catch (const std::bad_alloc&) {
    return Outcome::Failed;
  }
  uint8_t* b = buffer.data();
  if (direction == kDirOut && length) std::memcpy(b + kPassThroughDataOffset, data, length);
  namespace spt = platform::spt;
  PutLe16(b + spt::kLength, spt::kHeaderSize);
  b[spt::kCdbLength] = 12;
  b[spt::kSenseLength] = 0;
  b[spt::kDataIn] = direction == kDirIn ? 1 : 0;
  PutLe32(b + spt::kTransferLength, declared);
  PutLe32(b + spt::kTimeOut, timeoutSeconds);
  PutLe32(b + spt::kDataOffset, kPassThroughDataOffset);
  PutLe32(b + spt::kSenseOffset, 0);
  std::memcpy(b + spt::kCdb, cdb.data(), cdb.size());
  uint32_t inSize = spt::kHeaderSize + (direction == kDirOut ? kPassThroughDataOffset - spt::kHeaderSize + declared : 0);
  uint32_t outSize = spt::kHeaderSize + (direction == kDirIn ? kPassThroughDataOffset - spt::kHeaderSize + declared : 0);
  auto& clock = platform::GetClock();
  const uint64_t start = clock.TickMs();
  bool ok = platform::Storage().ScsiPassThrough(handle, b, inSize, outSize);
  // A one-byte read goes out as two: a device that sent the one byte asked for has answered in full.
  if (ok && direction == kDirIn && length == 1 && b[spt::kScsiStatus] == spt::kStatusShortTransfer &&
      GetLe32(b + spt::kTransferLength) >= 1) {
    b[spt::kScsiStatus] = 0;
  }
  if (ok && b[spt::kScsiStatus] == 0) {
    // A backend reports a reply shorter than asked in the length field; the buffer past it is
    // still the zeros it was filled with.
    const uint32_t came = std::min(length, GetLe32(b + spt::kTransferLength));
    if (direction == kDirIn && came < length && received == nullptr) return Outcome::Failed;
    if (received != nullptr) *received = direction == kDirIn ? came : 0;
    if (direction == kDirIn && length) std::memcpy(data, b + kPassThroughDataOffset, length);
    return Outcome::Done;
  }
  // The request says no more than that it failed: one that took its whole time-out was never
  // answered, one refused at once may no longer reach a device (the caller asks the disk).
  if (clock.TickMs() - start >= uint64_t{timeoutSeconds} * kMsPerSecond) return Outcome::TimedOut;
  return ok ? Outcome::Failed : Outcome::Unreachable;
}

// After a request that never reached the disk: whether the disk still answers at all. A request
// refused on the way (larger than the disk takes, cut by a signal) is no reason to give it up.
Outcome AskWhetherTheDiskAnswers(uint32_t handle) {
  constexpr uint8_t kTestUnitReady = 0x00;
  Cdb12 probe{};
  probe[0] = kTestUnitReady;
  const Outcome asked = SendThroughPassThrough(handle, probe, nullptr, 0, kDirNone, kCommandTimeoutSeconds, nullptr);
  return asked == Outcome::Done || asked == Outcome::Failed ? Outcome::Failed : asked;
}

}  // namespace

struct ScsiSender::State {
  Transport transport;
  AnswerBook book;
  std::atomic<bool> driveLetterMode{true};

  // The handle as the routes know it: in ASPI mode the stand-in for address 0 is address 0.
  uint32_t RouteHandle(uint32_t handle) const {
    return !driveLetterMode.load() && handle == kAspiAddressZero ? 0 : handle;
  }

  void Record(uint32_t handle, Outcome outcome) {
    std::lock_guard lock(book.mu);
    if (outcome == Outcome::Done || outcome == Outcome::Failed) {
      book.disks.erase(handle);
      return;
    }
    AnswerRecord& record = book.disks[handle];
    if (outcome == Outcome::Unreachable || ++record.timeOutsInARow >= kTimeOutsBeforeGivingUp) record.givenUp = true;
  }
};

ScsiSender::ScsiSender() : state_(std::make_unique<State>()) {}

ScsiSender::~ScsiSender() { UnloadAspiLibrary(); }

int ScsiSender::Send(uint32_t handle, const Cdb12& cdb, void* data, uint32_t length, int direction,
                     uint32_t timeoutSeconds) {
  return SendCommand(handle, cdb, data, length, direction, timeoutSeconds, nullptr);
}

int ScsiSender::Receive(uint32_t handle, const Cdb12& cdb, void* data, uint32_t length, uint32_t& received,
                        uint32_t timeoutSeconds) {
  received = 0;
  if (length != 0 && data != nullptr) std::memset(data, 0, length);
  return SendCommand(handle, cdb, data, length, kDirIn, timeoutSeconds, &received);
}

int ScsiSender::SendCommand(uint32_t handle, const Cdb12& cdb, void* data, uint32_t length, int direction,
                            uint32_t timeoutSeconds, uint32_t* received) {
  if (length == 0) direction = kDirNone;
  if (direction != kDirNone && data == nullptr) return 0;
  // No route can carry more than its buffer holds; a longer request is refused, not cut.
  if (length > kMaxTransferLength) return 0;
  handle = state_->RouteHandle(handle);
  if (!DiskAnswers(handle)) return 0;
  Transport& transport = state_->transport;
  platform::AspiSendCommandFn send;
  std::shared_ptr<platform::LoadedModule> keepLoaded;  // the entry point lives in the module
  std::shared_ptr<const OwnRoute> ownRoute;
  {
    std::lock_guard lock(transport.mu);
    send = transport.sendCommand;
    keepLoaded = transport.module;
    ownRoute = transport.ownRoute;
  }
  auto* bytes = static_cast<uint8_t*>(data);
  std::optional<bool> carried;
  if (ownRoute) carried = (*ownRoute)(handle, cdb, bytes, length, direction);
  Outcome outcome = carried ? (*carried ? Outcome::Done : Outcome::Failed)
                    : send  ? SendThroughAspi(transport, send, handle, cdb, bytes, length, direction, timeoutSeconds)
                            : SendThroughPassThrough(handle, cdb, bytes, length, direction, timeoutSeconds, received);
  // The routes other than pass-through bring the whole length or fail.
  if (outcome == Outcome::Done && received != nullptr && (carried || send)) *received = length;
  if (outcome == Outcome::Unreachable && !carried && !send) outcome = AskWhetherTheDiskAnswers(handle);
  state_->Record(handle, outcome);
  return outcome == Outcome::Done ? 1 : 0;
}

bool ScsiSender::DiskAnswers(uint32_t handle) const {
  const AnswerBook& book = state_->book;
  std::lock_guard lock(book.mu);
  auto it = book.disks.find(state_->RouteHandle(handle));
  return it == book.disks.end() || !it->second.givenUp;
}

void ScsiSender::ForgetDiskAnswers(uint32_t handle) {
  AnswerBook& book = state_->book;
  std::lock_guard lock(book.mu);
  book.disks.erase(state_->RouteHandle(handle));
}

void ScsiSender::ForgetAllDiskAnswers() {
  AnswerBook& book = state_->book;
  std::lock_guard lock(book.mu);
  book.disks.clear();
}

uint32_t ScsiSender::LoadAspiLibrary() {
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
  Transport& transport = state_->transport;
  std::lock_guard lock(transport.mu);
  transport.module = std::move(module);
  transport.sendCommand = std::move(send);
  transport.adapterCount = adapters;
  return kAspiLoaded;
}

void ScsiSender::UnloadAspiLibrary() {
  Transport& transport = state_->transport;
  std::lock_guard lock(transport.mu);
  transport.sendCommand = nullptr;
  transport.module.reset();
  transport.adapterCount = 0;
  // Nothing can complete a request once its layer is gone.
  transport.abandoned.clear();
}

bool ScsiSender::IsAspiLoaded() const {
  const Transport& transport = state_->transport;
  std::lock_guard lock(transport.mu);
  return static_cast<bool>(transport.sendCommand);
}

uint8_t ScsiSender::AspiAdapterCount() const {
  const Transport& transport = state_->transport;
  std::lock_guard lock(transport.mu);
  return transport.adapterCount;
}

size_t ScsiSender::AbandonedAspiRequests() const {
  const Transport& transport = state_->transport;
  std::lock_guard lock(transport.mu);
  return transport.abandoned.size();
}

void ScsiSender::SetOwnRoute(OwnRoute route) {
  Transport& transport = state_->transport;
  std::lock_guard lock(transport.mu);
  transport.ownRoute = route ? std::make_shared<const OwnRoute>(std::move(route)) : nullptr;
}

bool ScsiSender::IsDriveLetterMode() const { return state_->driveLetterMode.load(); }
void ScsiSender::SetDriveLetterMode(bool on) { state_->driveLetterMode.store(on); }

}  // namespace zql::drive
