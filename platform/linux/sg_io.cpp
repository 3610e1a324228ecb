#include <algorithm>
#include <limits>

#include "platform/bytes.h"
#include "platform/linux/linux_storage.h"
#include "platform/scsi_reply.h"

namespace zql::platform {

namespace {

constexpr uint8_t kDataInFlag = 1;
constexpr uint32_t kMsPerSecond = 1000;
constexpr int kSgInterfaceId = 'S';

constexpr uint8_t kStatusGood = 0x00;
constexpr uint8_t kStatusCheckCondition = 0x02;
// The low nibble of the driver status says what the driver did; sense data alone (with a good
// status, as after a recovered error) is no failure.
constexpr uint16_t kDriverStatusMask = 0x0F;
constexpr uint16_t kDriverSense = 0x08;

}  // namespace

bool FillSgIo(uint8_t* buffer, uint32_t inSize, uint32_t outSize, std::span<uint8_t> sense, sg_io_hdr_t& io) {
  if (buffer == nullptr || inSize < spt::kHeaderSize || outSize < spt::kHeaderSize) return false;
  if (GetLe16(buffer + spt::kLength) != spt::kHeaderSize) return false;
  const uint8_t cdbLength = buffer[spt::kCdbLength];
  if (cdbLength > spt::kCdbCapacity) return false;
  const bool dataIn = buffer[spt::kDataIn] == kDataInFlag;
  const uint32_t length = GetLe32(buffer + spt::kTransferLength);
  const uint32_t offset = GetLe32(buffer + spt::kDataOffset);
  // Data out is taken from the part of the buffer the request reads, data in lands in the part
  // it writes back.
  if (length != 0 && uint64_t{offset} + length > (dataIn ? outSize : inSize)) return false;
  const uint64_t timeoutMs = uint64_t{GetLe32(buffer + spt::kTimeOut)} * kMsPerSecond;

  io = sg_io_hdr_t{};
  io.interface_id = kSgInterfaceId;
  io.cmd_len = cdbLength;
  io.cmdp = buffer + spt::kCdb;
  io.dxfer_direction = length == 0 ? SG_DXFER_NONE : dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
  io.dxfer_len = length;
  io.dxferp = length == 0 ? nullptr : buffer + offset;
  io.sbp = sense.data();
  io.mx_sb_len = static_cast<unsigned char>(std::min<size_t>(sense.size(), std::numeric_limits<unsigned char>::max()));
  io.timeout = static_cast<unsigned int>(std::min<uint64_t>(timeoutMs, std::numeric_limits<unsigned int>::max()));
  return true;
}

uint8_t SgIoResultStatus(const sg_io_hdr_t& io) {
  const uint8_t status = io.status;
  const unsigned driver = io.driver_status & kDriverStatusMask;
  const bool transportFailed = io.host_status != 0 || (driver != 0 && driver != kDriverSense);
  // A command lost on the way (bus reset, time-out, device gone) comes back with a good SCSI
  // status but a host or driver error. The callers look at the status byte only, so such a
  // command is reported as a check condition: it must never read as done.
  if (status == kStatusGood && transportFailed) return kStatusCheckCondition;
  return status;
}

void ApplySgIoResult(const sg_io_hdr_t& io, std::span<const uint8_t> sense, uint8_t* buffer, uint32_t outSize) {
  uint8_t status = SgIoResultStatus(io);
  if (io.dxfer_len != 0 && io.resid > 0) {
    // What the device left untransferred is missing from the data area: a read that came back
    // short must never pass for a full one.
    const uint32_t missing = std::min<uint32_t>(static_cast<uint32_t>(io.resid), io.dxfer_len);
    const uint32_t moved = io.dxfer_len - missing;
    PutLe32(buffer + spt::kTransferLength, moved);
    const bool wholeAnswer = io.dxfer_direction == SG_DXFER_FROM_DEV && spt::ReplyMayBeShort(buffer[spt::kCdb]);
    if (wholeAnswer) {
      // The bytes that did not come hold nothing of the device: never what the buffer held before.
      std::fill_n(static_cast<uint8_t*>(io.dxferp) + moved, missing, uint8_t{0});
    } else if (status == kStatusGood) {
      status = spt::kStatusShortTransfer;
    }
  }
  buffer[spt::kScsiStatus] = status;

  const uint8_t asked = buffer[spt::kSenseLength];
  if (asked == 0) return;
  const uint32_t offset = GetLe32(buffer + spt::kSenseOffset);
  size_t length = std::min<size_t>({asked, io.sb_len_wr, sense.size()});
  // Sense data goes back only where the header's room for it lies inside the bytes written back.
  if (offset < spt::kHeaderSize || uint64_t{offset} + length > outSize) length = 0;
  if (length != 0) std::copy_n(sense.begin(), length, buffer + offset);
  buffer[spt::kSenseLength] = static_cast<uint8_t>(length);
}

}  // namespace zql::platform
