// The 0xA0-0xB8 engines' readers of outside bytes that do not need a disk: the flash
// identification block as the two generations' row layouts take it, and the setting file's first
// page as its copy in the boot block is made from it. The first byte chooses the layout; the rest
// is the block, and also the file's text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engines/flash_id_rows.h"
#include "engines/setting_copy.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "id rows / setting copy: %s\n", what);
  std::abort();
}

bool KnownSize(uint32_t mb) {
  for (uint32_t m : {0u, 8u, 16u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u}) {
    if (m == mb) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zql::engines;
  if (size < 1) return 0;
  const FlashIdRowLayout& layout = data[0] & 1 ? kLongIdRows : kShortIdRows;
  const std::span<const uint8_t> block(data + 1, size - 1);
  const std::vector<FlashIdRow> rows = DecodeFlashIdRows(block, layout);
  // The engines index their eight-CE tables by the row number.
  Require(rows.size() <= kMaxIdRows, "more rows than CEs");
  Require(rows.size() * layout.rowBytes <= block.size(), "a row beyond the block");
  for (const FlashIdRow& row : rows) {
    Require(KnownSize(row.megabytes), "a size outside the table");
    Require(row.megabytes != 0 || row.third == 0, "an empty row whose third byte still counts");
  }

  // The copy keeps every byte but the password values, which turn to blanks.
  std::vector<uint8_t> text(block.begin(), block.end());
  BlankPasswordValues(text);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == block[i]) continue;
    Require(text[i] == ' ', "a byte changed to something other than a blank");
    Require(block[i] != '\r' && block[i] != '\n', "a line end blanked");
  }
  return 0;
}
