// What SG_IO brings back, written into a pass-through request of any size and content: the
// device's status, the transport's, a residue of any value (the kernel's is a signed count) and
// any sense length. The request buffer is exactly its size, so a write outside it is found; a
// reply never grows past what was asked.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "platform/bytes.h"
#include "platform/linux/linux_storage.h"
#include "platform/storage.h"

namespace {

namespace spt = zql::platform::spt;

// Layout of a fuzz input: inSize (u16), outSize (u16), SCSI status, host status, driver status,
// residue (u32, taken as signed), sense bytes written, then the request's bytes.
constexpr size_t kInSizeField = 0;
constexpr size_t kOutSizeField = 2;
constexpr size_t kStatusByte = 4;
constexpr size_t kHostStatusByte = 5;
constexpr size_t kDriverStatusByte = 6;
constexpr size_t kResidField = 7;
constexpr size_t kSenseWrittenByte = 11;
constexpr size_t kHeaderBytes = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes) return 0;
  const uint32_t inSize = zql::GetLe16(data + kInSizeField);
  const uint32_t outSize = zql::GetLe16(data + kOutSizeField);
  std::vector<uint8_t> request(std::max(inSize, outSize));
  const uint8_t* bytes = data + kHeaderBytes;
  const size_t count = size - kHeaderBytes;
  for (size_t i = 0; i < request.size() && i < count; ++i) request[i] = bytes[i];

  std::array<uint8_t, zql::platform::kSgSenseSize> sense{};
  sg_io_hdr_t io{};
  if (!zql::platform::FillSgIo(request.data(), inSize, outSize, sense, io)) return 0;
  const uint32_t asked = io.dxfer_len;
  io.status = data[kStatusByte];
  io.host_status = data[kHostStatusByte];
  io.driver_status = data[kDriverStatusByte];
  io.resid = static_cast<int>(zql::GetLe32(data + kResidField));
  io.sb_len_wr = data[kSenseWrittenByte];
  std::fill(sense.begin(), sense.end(), uint8_t{0x70});
  zql::platform::ApplySgIoResult(io, sense, request.data(), outSize);
  if (zql::GetLe32(request.data() + spt::kTransferLength) > asked) std::abort();
  return 0;
}
