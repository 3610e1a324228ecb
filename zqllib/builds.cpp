/*
 * Builds the command blocks for flash operations and picks the flash code table the active profile
 * calls for. With flashCodesWithoutF1Da set, FlashCodeTable hands out the rows converted by
 * MendTable and LookupFlashCode refuses the two codes that table leaves out; otherwise both pass
 * on the hlpdr data. The Cmd functions fill a zeroed block and send it through SendBuild,
 * returning the result of ExecuteCdb unchanged.
 */
#include "zqllib/builds.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/bytes.h"
#include "zqllib/commands.h"
#include "zqllib/profile.h"

namespace zql::zqllib {

namespace {

using BuildCdb = std::array<uint8_t, kCdbSize>;

// The codes whose blocks hold 256 pages: no 8-byte row holds them.
constexpr uint8_t kMendDroppedCodes[] = {0xF1, 0xDA};
constexpr size_t kHelperRowCode = 0;
constexpr uint32_t kBlocksPerBankUnit = 256;

constexpr uint8_t kOpMarkBlockBad = 0xF1;
constexpr uint8_t kOpWriteBlock = 0xF6;
constexpr uint8_t kOpFillBlock = 0xC1;
constexpr uint8_t kOpReadPages = 0xFA;
constexpr size_t kMarkPageField = 2;        // F1: u32 little-endian
constexpr size_t kBlockWriteCountField = 1;      // F6, and again at 5
constexpr size_t kWriteCountAgain = 5;
constexpr size_t kWriteFillFrom = 2;        // F6 bytes 2..4: 0xFF
constexpr size_t kWriteFillTo = 4;
constexpr size_t kBlockWritePageField = 7;       // F6: u24 little-endian
constexpr size_t kWriteTailField = 10;      // F6 bytes 10, 11
constexpr size_t kFillPatternField = 1;     // C1
constexpr size_t kFillPagesField = 5;
constexpr size_t kFillPageField = 7;        // C1: u32 little-endian
constexpr size_t kBlockReadPageField = 2;        // FA: u24 little-endian
constexpr size_t kBlockReadCountField = 5;
constexpr uint16_t kWriteBlockTimeoutSeconds = 4;

bool IsDroppedByMend(uint8_t code) {
  return Profile().flashCodesWithoutF1Da &&
         std::find(std::begin(kMendDroppedCodes), std::end(kMendDroppedCodes), code) != std::end(kMendDroppedCodes);
}

// The rows are converted once, on the first call. The static vector is not changed afterwards, so
// the spans FlashCodeTable hands out stay valid.
const std::vector<uint8_t>& MendTable() {
  static const std::vector<uint8_t> table = [] {
    namespace row = mend_flash_row;
    std::vector<uint8_t> out;
    const auto helperTable = hlpdr::FlashCodeTableBytes();
    for (size_t at = 0; at + hlpdr::kFlashCodeRowSize <= helperTable.size(); at += hlpdr::kFlashCodeRowSize) {
      const uint8_t code = helperTable[at + kHelperRowCode];
      if (code == hlpdr::kFlashCodeEnd) break;
      if (std::find(std::begin(kMendDroppedCodes), std::end(kMendDroppedCodes), code) != std::end(kMendDroppedCodes)) {
        continue;
      }
      const auto r = hlpdr::LookupFlashCode(code);
      uint8_t bytes[row::kSize] = {};
      bytes[row::kCode] = code;
      bytes[row::kPageUnits] = r->pageUnits;
      bytes[row::kSpareBytes] = r->spareBytes;
      // A count of 256 would become 0 in this single byte, which is why the codes with such blocks
      // are skipped above.
      bytes[row::kPagesPerBlock] = static_cast<uint8_t>(r->pagesPerBlock);
      bytes[row::kSecond] = static_cast<uint8_t>(r->second);
      // A stored count of 4 becomes 1024 blocks, written as 00 04.
      PutLe16(bytes + row::kBlocksPerBank, static_cast<uint16_t>(r->blocksPerBank256 * kBlocksPerBankUnit));
      out.insert(out.end(), std::begin(bytes), std::end(bytes));
    }
    // The end row has the full row size, with zeros after its code, so a reader stepping row by
    // row can reach it like the others.
    uint8_t end[row::kSize] = {hlpdr::kFlashCodeEnd};
    out.insert(out.end(), std::begin(end), std::end(end));
    return out;
  }();
  return table;
}

int SendBuild(uint8_t id, const BuildCdb& cdb, uint8_t* data, uint32_t length, Direction direction,
              uint16_t timeoutSeconds) {
  return ExecuteCdb(id, cdb, data, length, DirectionCode(direction), timeoutSeconds);
}

}  // namespace

std::span<const uint8_t> FlashCodeTable() {
  if (Profile().flashCodesWithoutF1Da) return MendTable();
  return hlpdr::FlashCodeTableBytes();
}

size_t FlashCodeTableRowSize() {
  return Profile().flashCodesWithoutF1Da ? mend_flash_row::kSize : hlpdr::kFlashCodeRowSize;
}

// Refusing the dropped codes here keeps lookups in step with the table: under the profile flag,
// 0xF1 gives nullopt without asking hlpdr.
std::optional<hlpdr::FlashCodeRow> LookupFlashCode(uint8_t code) {
  if (IsDroppedByMend(code)) return std::nullopt;
  return hlpdr::LookupFlashCode(code);
}

int MendOpenResultToStatus(uint32_t openResult) {
  switch (openResult) {
    case open_result::kOpened: return mend_status::kSelected;
    case open_result::kOutOfMemory: return mend_status::kOutOfMemory;
    case open_result::kHelperDoesNotOpen: return mend_status::kHelperUnavailable;
    case open_result::kOldHelperStuck: return mend_status::kOldHelperStuck;
    default: return mend_status::kOpenFailed;
  }
}

int CmdMarkBlockBad(uint8_t id, uint8_t pagesPerBlock, uint32_t firstPage) {
  BuildCdb cdb{kOpMarkBlockBad, pagesPerBlock};
  // Page 0x00012345 goes into bytes 2..5 as 45 23 01 00; the bytes after them stay zero from the
  // initialisation.
  PutLe32(&cdb[kMarkPageField], firstPage);
  return SendBuild(id, cdb, nullptr, 0, Direction::None, Profile().commandTimeoutSeconds);
}

int CmdWriteBlock(uint8_t id, uint32_t firstPage, uint8_t count, const uint8_t* data, uint16_t tail) {
  if (data == nullptr || count == 0) return 0;
  BuildCdb cdb{kOpWriteBlock};
  cdb[kBlockWriteCountField] = count;
  cdb[kWriteCountAgain] = count;
  for (size_t i = kWriteFillFrom; i <= kWriteFillTo; ++i) cdb[i] = 0xFF;
  // Only three bytes carry the page, so it must stay below 0x1000000; 0x012345 goes into bytes
  // 7..9 as 45 23 01.
  PutLe24(&cdb[kBlockWritePageField], firstPage);
  // Unlike the page, the tail goes high byte first: 0xABCD puts AB in byte 10 and CD in byte 11.
  PutBe16(&cdb[kWriteTailField], tail);
  // SendBuild takes one mutable pointer for both directions, hence the cast; Direction::Out marks
  // the buffer as data to send.
  return SendBuild(id, cdb, const_cast<uint8_t*>(data), uint32_t{count} * kSectorBytes, Direction::Out,
                   kWriteBlockTimeoutSeconds);
}

int CmdFillBlock(uint8_t id, uint8_t pattern, uint8_t pagesPerBlock, uint32_t firstPage) {
  BuildCdb cdb{kOpFillBlock, pattern};
  cdb[kFillPagesField] = pagesPerBlock;
  PutLe32(&cdb[kFillPageField], firstPage);
  return SendBuild(id, cdb, nullptr, 0, Direction::None, Profile().commandTimeoutSeconds);
}

int CmdReadPagesOnce(uint8_t id, uint8_t mode, uint32_t page, uint8_t count, uint32_t pageBytes, uint8_t* out) {
  // `out` must have room for count x pageBytes bytes: 64 pages of 512 need 32768. A null buffer or
  // an empty read is refused before anything is sent.
  if (out == nullptr || count == 0 || pageBytes == 0) return 0;
  BuildCdb cdb{kOpReadPages, mode};
  PutLe24(&cdb[kBlockReadPageField], page);
  cdb[kBlockReadCountField] = count;
  return SendBuild(id, cdb, out, uint32_t{count} * pageBytes, Direction::In, Profile().commandTimeoutSeconds);
}

int DevApiExecute(uint8_t id, std::span<const uint8_t, kCdbSize> cdb, uint8_t flags, uint8_t* buffer,
                  uint32_t length) {
  Direction direction = Direction::None;
  const bool hasData = buffer != nullptr && length != 0;
  // kIn wins when both flags are set. A flag without data, or data without a flag, leaves
  // Direction::None, and then a null pointer and length 0 are passed on whatever the caller gave.
  if ((flags & dev_api_flag::kIn) && hasData) {
    direction = Direction::In;
  } else if ((flags & dev_api_flag::kOut) && hasData) {
    direction = Direction::Out;
  }
  return ExecuteCdb(id, cdb, direction == Direction::None ? nullptr : buffer,
                    direction == Direction::None ? 0 : length, DirectionCode(direction), kDevApiTimeoutSeconds);
}

}  // namespace zql::zqllib
