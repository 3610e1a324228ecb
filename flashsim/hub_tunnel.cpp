/*
 * Answers hub descriptor requests out of four buffers that carry one tunnelled command from step
 * to step. Request picks the step by the high byte of the request's value: the start step resets
 * the buffers, the wrapper and data-out steps fill them, and Execute turns them into a SCSI
 * command whose data and status the last steps hand back. The wrapper has to arrive before the
 * data out, because its length field bounds what the data-out step stores.
 */
#include "flashsim/hub_tunnel.h"

#include <algorithm>
#include <cstring>

#include "platform/bytes.h"

namespace zql::flashsim {

namespace {

constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kStringFfIndex = 0xFF;
constexpr uint8_t kTypeStart = 0xF0;
constexpr uint8_t kTypeWrapper = 0xF1;
constexpr uint8_t kTypeDataOut = 0xF2;
constexpr uint8_t kTypeDataIn = 0xF3;
constexpr uint8_t kTypeExecute = 0xF4;
constexpr uint8_t kTypeStatus = 0xF5;
constexpr std::string_view kTunnelMark = "VN";

// The configuration: one interface (mass storage, SCSI, bulk-only) with its two bulk endpoints.
constexpr uint8_t kConfiguration[] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration, 32 bytes in all
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,  // interface 8/6/0x50
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk in
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // bulk out
};

// Command wrapper and status fields.
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;   // "USBS"
constexpr size_t kCbwSignatureAt = 0;
constexpr size_t kCbwTagAt = 4;
constexpr size_t kCbwLengthAt = 8;
constexpr size_t kCbwFlagsAt = 12;
constexpr size_t kCbwCdbAt = 15;
constexpr size_t kCbwCdbBytes = 12;
constexpr uint8_t kCbwFlagDataIn = 0x80;
constexpr size_t kCswResidueAt = 8;
constexpr size_t kCswStatusAt = 12;
constexpr uint8_t kCswPassed = 0;
constexpr uint8_t kCswFailed = 1;
// F1 step i carries wrapper bytes 8 + 3i .. 10 + 3i; its length is i + 1.
constexpr size_t kWrapperFirstByte = 8;
constexpr size_t kWrapperSteps = 7;
constexpr size_t kBytesPerWrapperStep = 3;

// The shortest of the three sizes wins, so a host that asks for 9 bytes of the 32-byte
// configuration gets its first 9.
size_t Give(std::span<const uint8_t> bytes, uint16_t asked, std::span<uint8_t> answer) {
  const size_t n = std::min({bytes.size(), static_cast<size_t>(asked), answer.size()});
  std::copy_n(bytes.begin(), n, answer.begin());
  return n;
}

}  // namespace

HubTunnel::HubTunnel(std::string stringFf) : stringFf_(std::move(stringFf)) {}

bool HubTunnel::TunnelOpen() const { return stringFf_.starts_with(kTunnelMark); }

std::optional<size_t> HubTunnel::Request(const platform::UsbDescriptorRequest& request, std::span<uint8_t> answer,
                                         const Runner& run) {
  const uint8_t type = static_cast<uint8_t>(request.value >> 8);
  const uint8_t low = static_cast<uint8_t>(request.value);
  const size_t asked = std::min<size_t>(request.length, answer.size());
  if (type == kTypeConfiguration && low == 0) return Give(kConfiguration, request.length, answer);
  if (type == kTypeString && low == kStringFfIndex) {
    if (stringFf_.empty()) return std::nullopt;
    std::vector<uint8_t> descriptor{static_cast<uint8_t>(2 + stringFf_.size()), kTypeString};
    descriptor.insert(descriptor.end(), stringFf_.begin(), stringFf_.end());
    return Give(descriptor, request.length, answer);
  }
  if (!TunnelOpen()) return std::nullopt;
  switch (type) {
    case kTypeStart: {
      wrapper_.fill(0);
      // The wrapper steps begin at byte 8, so the signature can come only from here, and the tag
      // before it stays zero. Execute tests the signature, which makes a run without a start fail.
      PutLe32(wrapper_.data() + kCbwSignatureAt, kCbwSignature);
      dataOut_.clear();
      dataIn_.clear();
      status_.fill(0);
      const uint8_t ready = 0;
      return Give({&ready, 1}, request.length, answer);
    }
    case kTypeWrapper: {
      if (request.length == 0 || request.length > kWrapperSteps) return std::nullopt;
      // The request's length doubles as the step number. Length 3 gives 8 + 3 * 2 = 14: the
      // value's low byte lands in byte 14 and the two index bytes in 15 and 16, the first of the
      // CDB.
      const size_t at = kWrapperFirstByte + kBytesPerWrapperStep * (request.length - 1u);
      wrapper_[at] = low;
      wrapper_[at + 1] = static_cast<uint8_t>(request.index);
      wrapper_[at + 2] = static_cast<uint8_t>(request.index >> 8);
      std::fill_n(answer.begin(), asked, uint8_t{0});
      return asked;
    }
    case kTypeDataOut: {
      if (request.length == 0) return std::nullopt;
      // The length less one is the offset's high part: length 3 with low byte 0x10 is offset
      // 0x210. Bytes at or past the wrapper's length are dropped though the request is still
      // answered, so with a length of 5 the pair at offset 4 stores one byte.
      const size_t offset = (static_cast<size_t>(request.length - 1u) << 8) | low;
      const size_t end = std::min<size_t>(GetLe32(wrapper_.data() + kCbwLengthAt), kMaxData);
      for (size_t i = 0; i < 2; ++i) {
        if (offset + i >= end) break;
        // Pairs may come in any order; a gap they leave is zero until filled.
        if (dataOut_.size() < offset + i + 1) dataOut_.resize(offset + i + 1, 0);
        dataOut_[offset + i] = static_cast<uint8_t>(request.index >> (8 * i));
      }
      std::fill_n(answer.begin(), asked, uint8_t{0});
      return asked;
    }
    case kTypeExecute:
      Execute(run);
      std::fill_n(answer.begin(), asked, uint8_t{0});
      return asked;
    case kTypeDataIn: {
      // Zeros first, so a chunk running past the data is padded: of 36 bytes, 8 asked at offset 32
      // are 4 of data and 4 zeros.
      std::fill_n(answer.begin(), asked, uint8_t{0});
      const size_t offset = request.index;
      if (offset < dataIn_.size()) {
        std::copy_n(dataIn_.begin() + offset, std::min(asked, dataIn_.size() - offset), answer.begin());
      }
      return asked;
    }
    case kTypeStatus:
      return Give(status_, request.length, answer);
    default:
      return std::nullopt;
  }
}

void HubTunnel::Execute(const Runner& run) {
  const uint32_t length = GetLe32(wrapper_.data() + kCbwLengthAt);
  const bool in = (wrapper_[kCbwFlagsAt] & kCbwFlagDataIn) != 0;
  PutLe32(status_.data() + kCbwSignatureAt, kCswSignature);
  std::memcpy(status_.data() + kCbwTagAt, wrapper_.data() + kCbwTagAt, 4);
  PutLe32(status_.data() + kCswResidueAt, 0);
  // The status starts out complete but failed, so each early return below leaves a valid answer
  // for the status step. Only the last line turns it into passed.
  status_[kCswStatusAt] = kCswFailed;
  dataIn_.clear();
  if (GetLe32(wrapper_.data() + kCbwSignatureAt) != kCbwSignature || length > kMaxData) return;
  std::vector<uint8_t> data(length, 0);
  // Data out that came up short is padded with zeros to the wrapper's length.
  if (!in) std::copy_n(dataOut_.begin(), std::min<size_t>(dataOut_.size(), length), data.begin());
  const DataDirection direction = length == 0 ? DataDirection::None : in ? DataDirection::In : DataDirection::Out;
  // An empty runner counts as a failed command. The CDB is passed as 12 bytes whatever the
  // wrapper's byte 14 says.
  auto result = run ? run(std::span(wrapper_).subspan(kCbwCdbAt, kCbwCdbBytes), direction, data.data(), length)
                    : std::nullopt;
  if (!result || !result->completed || result->status != kStatusGood) return;
  // Data in is kept only after good status; after a failure the host reads zeros.
  if (in) dataIn_ = std::move(data);
  status_[kCswStatusAt] = kCswPassed;
}

}  // namespace zql::flashsim
