/*
 * Runs one SCSI command through the ASPI layer's send entry and reports how it ended.
 * ExecuteAspiRequest() fills the caller's request block, submits it and polls the status byte that
 * the layer writes, or returns without polling when the timeout is 0. On either path a request
 * still pending at the end is aborted.
 */
#include "platform/aspi_executor.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/clock.h"

namespace zql::platform {

namespace {

// The abort request names the block it aborts; the layer answers it at once.
void Abort(const AspiSendCommandFn& send, AspiRequest& request) {
  AspiRequest abort;
  abort.bytes[srb::kCommand] = srb::kAbortRequest;
  abort.bytes[srb::kAdapter] = request.bytes[srb::kAdapter];
  abort.target = &request;
  send(&abort);
}

}  // namespace

AspiOutcome ExecuteAspiRequest(const AspiSendCommandFn& send, AspiRequest& request, const AspiCommand& command) {
  AspiOutcome outcome;
  if (!send || command.cdb.size() > kAspiCdbCapacity) {
    outcome.status = srb::kStatusError;
    return outcome;
  }
  // Zeroing also sets the status to pending; a done status left from an earlier use would end the
  // polling at once.
  std::fill(std::begin(request.bytes), std::end(request.bytes), uint8_t{0});
  uint8_t* b = request.bytes;
  b[srb::kCommand] = srb::kExecuteCommand;
  b[srb::kAdapter] = command.adapter;
  b[srb::kFlags] = command.flags;
  b[srb::kTarget] = command.target;
  b[srb::kLun] = command.lun;
  PutLe32(b + srb::kDataLength, command.length);
  PutLe32(b + srb::kDataAddress, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(command.data)));
  b[srb::kSenseLength] = 0;
  b[srb::kCdbLength] = static_cast<uint8_t>(command.cdb.size());
  std::copy(command.cdb.begin(), command.cdb.end(), b + srb::kCdb);
  request.data = command.length != 0 ? command.data : nullptr;
  request.target = nullptr;

  outcome.submitResult = send(&request);
  if (command.timeoutSeconds == 0) {
    // Here the status is the low byte of what send returned, not the block's status byte, and it
    // stays so after an abort.
    outcome.status = static_cast<uint8_t>(outcome.submitResult);
    // Returned without waiting: a request still running would go on writing a block and a
    // buffer its caller is free to reuse.
    if (request.Status() == srb::kStatusPending) {
      Abort(send, request);
      outcome.aborted = true;
    }
    return outcome;
  }
  auto& clock = GetClock();
  // Widened first so that a long timeout cannot overflow the product.
  const uint64_t polls = uint64_t{command.timeoutSeconds} * kAspiPollsPerSecond;
  for (uint64_t poll = 0; poll < polls; ++poll) {
    const uint8_t status = request.Status();
    if (status != srb::kStatusPending) {
      outcome.status = status;
      return outcome;
    }
    clock.SleepMs(1);
  }
  Abort(send, request);
  outcome.aborted = true;
  outcome.status = srb::kStatusAborted;
  return outcome;
}

}  // namespace zql::platform
