// One ASPI request carried out on a request block: the block filled for an execute-command
// request, submitted, its status byte polled every millisecond on the injected clock for the
// request's time-out, and a request that runs out of polls aborted before the call returns, so
// that its caller may reuse or free the block and the data buffer. Every ASPI caller (the drive
// library's sender, the older device library) goes through this.
#pragma once
#include <cstdint>
#include <span>

#include "platform/aspi.h"

namespace zql::platform {

struct AspiCommand {
  uint8_t adapter = 0;
  uint8_t target = 0;
  uint8_t lun = 0;
  uint8_t flags = 0;                 // srb::kFlagDataIn, srb::kFlagDataOut or 0
  std::span<const uint8_t> cdb;      // at most 16 bytes
  uint8_t* data = nullptr;           // the layer reads or writes `length` bytes here
  uint32_t length = 0;
  uint32_t timeoutSeconds = 0;       // 0: submit and return the submit result without waiting
};

constexpr uint32_t kAspiPollsPerSecond = 1000;
constexpr size_t kAspiCdbCapacity = 16;

struct AspiOutcome {
  // srb::kStatusDone; srb::kStatusAborted (2) when the polls ran out; any other value is the
  // request's error status. With time-out 0: the low byte of the submit result.
  uint8_t status = srb::kStatusPending;
  uint32_t submitResult = 0;
  // The request was still running when the call gave up on it and was aborted: until the abort
  // the layer could write the block and the buffer.
  bool aborted = false;
};

// `request` is cleared and filled; `send` is the module's command entry. A command block longer
// than kAspiCdbCapacity is not sent (status srb::kStatusError).
AspiOutcome ExecuteAspiRequest(const AspiSendCommandFn& send, AspiRequest& request, const AspiCommand& command);

}  // namespace zql::platform
