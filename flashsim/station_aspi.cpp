/*
 * Serves the two ASPI entry points of an emulated station. A loaded module hands out one function
 * that reports the adapters and one that turns a request block into Station::Execute and the
 * outcome back into a status. The send function holds the station and the request sets by shared
 * pointer, so it keeps working after its module is gone. Modules of one StationAspi share the
 * sets, and their mutex guards each access.
 */
#include "flashsim/station_aspi.h"

#include "platform/bytes.h"
#include "platform/ini_file.h"

namespace zql::flashsim {

namespace {

namespace srb = platform::srb;
using platform::AspiRequest;

constexpr std::string_view kModuleName = "WNASPI32.DLL";
constexpr std::string_view kSupportInfoEntry = "GetASPI32SupportInfo";
constexpr std::string_view kSendCommandEntry = "SendASPI32Command";
constexpr uint32_t kSupportStatusShift = 8;
constexpr size_t kCdbArea = 16;

class StationAspiModule : public platform::LoadedModule {
 public:
  StationAspiModule(std::shared_ptr<Station> station, std::shared_ptr<StationAspi::Requests> requests)
      : station_(std::move(station)), requests_(std::move(requests)) {}

  platform::AspiSupportInfoFn FindSupportInfo(std::string_view entryName) override {
    if (entryName != kSupportInfoEntry) return {};
    // Both values are read when the entry is looked up, so the function needs neither module nor
    // station later. The count fills the low byte below the status: status 1 with 2 adapters gives
    // 1 << 8 | 2 = 0x102.
    uint32_t adapters = station_->AspiAdapterCount();
    uint32_t status = station_->config().aspi == AspiMode::BadInfo ? srb::kStatusError : srb::kStatusDone;
    return [status, adapters] { return status << kSupportStatusShift | adapters; };
  }

  platform::AspiSendCommandFn FindSendCommand(std::string_view entryName) override {
    // With NoEntry the module still loads and reports its adapters; just this lookup comes back
    // empty.
    if (entryName != kSendCommandEntry || station_->config().aspi == AspiMode::NoEntry) return {};
    return [station = station_, requests = requests_](AspiRequest* request) -> uint32_t {
      return Send(*station, *requests, request);
    };
  }

 private:
  static uint32_t Finish(AspiRequest* request, uint8_t status) {
    request->SetStatus(status);
    return status;
  }

  static uint32_t Send(Station& station, StationAspi::Requests& requests, AspiRequest* request) {
    if (request == nullptr) return srb::kStatusError;
    const uint8_t* b = request->bytes;
    if (b[srb::kCommand] == srb::kAbortRequest) {
      std::lock_guard lock(requests.mu);
      // The target pointer is compared with the stored ones, not followed. If that request did not
      // hang, both sets stay as they are and the abort still reports done.
      if (requests.pending.erase(request->target) != 0) requests.abandoned.insert(request->target);
      return Finish(request, srb::kStatusDone);
    }
    if (b[srb::kCommand] != srb::kExecuteCommand) return Finish(request, srb::kStatusError);

    uint32_t adapter = b[srb::kAdapter], target = b[srb::kTarget];
    uint32_t length = GetLe32(b + srb::kDataLength);
    uint8_t cdbLength = b[srb::kCdbLength];
    if (adapter >= station.AspiAdapterCount() || target >= Station::kAspiTargetsPerAdapter || cdbLength == 0 ||
        cdbLength > kCdbArea || (length != 0 && request->data == nullptr)) {
      return Finish(request, srb::kStatusError);
    }
    DataDirection direction = DataDirection::None;
    // A zero length means no data whatever the flags say, the in flag wins when both are set, and
    // a length with neither flag passes no buffer on.
    if (length != 0 && (b[srb::kFlags] & srb::kFlagDataIn)) direction = DataDirection::In;
    else if (length != 0 && (b[srb::kFlags] & srb::kFlagDataOut)) direction = DataDirection::Out;
    // Adapter 1, target 2 is unit 1 * 8 + 2 = 10.
    auto result = station.Execute(adapter * Station::kAspiTargetsPerAdapter + target, std::nullopt,
                                  std::span<const uint8_t>(b + srb::kCdb, cdbLength), direction,
                                  direction == DataDirection::None ? nullptr : request->data,
                                  direction == DataDirection::None ? 0 : length, b[srb::kLun]);
    if (!result) return Finish(request, srb::kStatusError);  // no device (or no such LUN) at that address
    if (!result->completed) {
      // The lock is taken only after Execute has returned, so a running command does not hold up
      // an abort or the counts.
      std::lock_guard lock(requests.mu);
      requests.pending.insert(request);
      return srb::kStatusPending;
    }
    return Finish(request, result->status == kStatusGood ? srb::kStatusDone : srb::kStatusError);
  }

  std::shared_ptr<Station> station_;
  std::shared_ptr<StationAspi::Requests> requests_;
};

}  // namespace

StationAspi::StationAspi(std::shared_ptr<Station> station)
    : station_(std::move(station)), requests_(std::make_shared<Requests>()) {}

std::unique_ptr<platform::LoadedModule> StationAspi::LoadModule(std::string_view name) {
  if (!platform::EqualsNoCase(name, kModuleName) || station_->config().aspi == AspiMode::Missing) return nullptr;
  return std::make_unique<StationAspiModule>(station_, requests_);
}

size_t StationAspi::PendingRequests() const {
  std::lock_guard lock(requests_->mu);
  return requests_->pending.size();
}

size_t StationAspi::AbandonedRequests() const {
  std::lock_guard lock(requests_->mu);
  return requests_->abandoned.size();
}

}  // namespace zql::flashsim
