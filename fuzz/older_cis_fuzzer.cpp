// The older controllers' card information block as their firmware decodes it at power-up. The
// first bytes pick the chip code, the bank count and the bank size; then come pages 0 and 1 and
// the two map sectors of a bank, 528 bytes each (0xFF where the input ends).
#include <algorithm>
#include <vector>

#include "flashsim/firmware_older.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kHeader = 3;
constexpr uint32_t kBankSizes[] = {512, 1024, 2048, 4096, 8192, 16384, 100, 0};
constexpr uint32_t kSectorsPerBlock[] = {16, 32, 256, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zql::flashsim;
  if (size < kHeader) return 0;
  const uint8_t chip = data[0];
  const uint32_t banks = data[1] % 10;
  const uint32_t blocks = kBankSizes[data[2] % std::size(kBankSizes)];
  const uint32_t spb = kSectorsPerBlock[(data[2] >> 4) % std::size(kSectorsPerBlock)];
  std::vector<uint8_t> pages(4 * kOlderSectorBytes, 0xFF);
  std::copy_n(data + kHeader, std::min(pages.size(), size - kHeader), pages.begin());
  const std::span<const uint8_t> all(pages);
  std::string why;
  (void)DecodeOlderCis(all.first(kOlderSectorBytes), all.subspan(kOlderSectorBytes, kOlderSectorBytes), chip, banks,
                       blocks, spb, &why);
  (void)DecodeOlderMap(all.subspan(2 * kOlderSectorBytes, kOlderSectorBytes), all.subspan(3 * kOlderSectorBytes), blocks,
                       &why);
  // a short input: the decoders take short pages too
  (void)DecodeOlderCis(std::span(data, size), std::span(data, size), chip, banks, blocks, spb, &why);
  (void)DecodeOlderMap(std::span(data, size), std::span(data, size), blocks, &why);
  return 0;
}
