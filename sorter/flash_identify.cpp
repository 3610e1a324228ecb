/*
 * Finds out which flash sits behind a port's controller and whether the flash list supports it.
 * IdentifyFlash loads the sorting code into the controller, reads the ID rows, counts the rows
 * that hold a chip, and matches each against the list with that count. The ID bytes are also
 * decoded on their own, which gives a size, page and block even for a flash the list does not
 * name. The results go to the port record, which later steps can read, and to the port's list row.
 * ParseForcedFlashLine builds the same kind of flash data from a list line alone, without a disk.
 */
#include "sorter/flash_identify.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "platform/clock.h"
#include "platform/text_format.h"
#include "sorter/flash_list.h"
#include "sorter/vendor_commands.h"

namespace zql::sorter {

namespace {

constexpr uint8_t kSubFlashIds = 0xE0;
// ID bytes of a row: maker at 0, device at 1, the 4th (page and block) at 3, the 5th at 4, the
// 6th (cell kind) at 5.
constexpr size_t kMakerByte = 0;
constexpr size_t kDeviceByte = 1;
constexpr size_t kGeometryByte = 3;
constexpr size_t kFifthByte = 4;
constexpr size_t kCellByte = 5;
constexpr uint8_t kCellLargePages = 4;  // low three bits of the 6th byte
constexpr uint8_t kMakerToshiba = 0x98;
// Example: a 4096 MB part with this bit set counts as 4096 + 4096 / 64 = 4160 MB.
constexpr uint8_t kToshibaExtraBit = 0x02;  // in the 5th byte: one 64th more
constexpr uint32_t kExtraShare = 64;
constexpr int kMaxSlcPagesPerBlock = 64;
constexpr std::string_view kUnknownSize = " (Unknown)";
constexpr std::string_view kNoFlashText = "( No FLASH )";
constexpr std::string_view kForcedNoFlashText = "VK9930";

struct Maker {
  uint8_t code;
  std::string_view name;
};
constexpr Maker kMakers[] = {
    {0x01, "SanDisk"}, {0x45, "SanDisk"}, {0x07, "RENESAS"},  {0x20, "ST"},       {0x2C, "Micron"},  {0x3B, "VK"},
    {0x79, "PFC"},     {0x89, "Intel"},  {0x98, "Toshiba"},   {0xAD, "Hynix "},   {0xC1, "Infineon"}, {0xEC, "Samsung"},
};

// One capacity and the device codes that stand for it. The text is in bits and opens with a space
// because it is joined straight to the maker's name; the number is in megabytes, so " 16Gb" goes
// with 2048.
struct ChipSize {
  std::initializer_list<uint8_t> devices;
  std::string_view text;
  uint32_t megabytes;
};
const ChipSize kChipSizes[] = {
    {{0x39, 0x49, 0x59, 0xE6}, " 64Mb", 8},
    {{0x33, 0x43, 0x53, 0x73}, " 128Mb", 16},
    {{0x35, 0x45, 0x55, 0x75}, " 256Mb", 32},
    {{0x36, 0x46, 0x56, 0x76}, " 512Mb", 64},
    {{0x72, 0x74, 0x78, 0x79, 0xA1, 0xB1, 0xC1, 0xF1}, " 1Gb", 128},
    {{0x71, 0xAA, 0xBA, 0xCA, 0xDA}, " 2Gb", 256},
    {{0xAC, 0xBC, 0xCC, 0xDC}, " 4Gb", 512},
    {{0xA3, 0xB3, 0xC3, 0xD3}, " 8Gb", 1024},
    {{0xA5, 0xB5, 0xC5, 0xD5}, " 16Gb", 2048},
    {{0xC7, 0xD7}, " 32Gb", 4096},
    {{0xD9, 0xDE}, " 64Gb", 8192},
};
// The largest parts are not taken on a forced line: the tool has no geometry for them there.
constexpr uint32_t kForcedMaxMegabytes = 4096;

// A null result is an expected answer: DescribeFlash turns it into the unknown text and 0 MB, and
// ParseForcedFlashLine then gives the ID bytes without a geometry.
const ChipSize* FindChipSize(uint8_t device) {
  for (const ChipSize& size : kChipSizes) {
    if (std::find(size.devices.begin(), size.devices.end(), device) != size.devices.end()) return &size;
  }
  return nullptr;
}

struct Geometry {
  int32_t pageKb;
  int32_t blockKb;
  std::string_view pageName;
};
// Bits 0-1 of the 4th ID byte choose the page and bits 4-5 the block, each from its own row of the
// same table. 0xA5 gives indexes 1 and 2: a 2 KB page and 256 KB block in the small table, 4 KB
// and 512 KB in the large one. Two bits cannot index past the four rows.
Geometry DecodeGeometry(const FlashIdBytes& id) {
  static constexpr Geometry kLarge[4] = {{2, 128, "LB"}, {4, 256, "4K"}, {8, 512, "8K"}, {16, 1024, "16K"}};
  static constexpr Geometry kSmall[4] = {{1, 64, "SB"}, {2, 128, "LB"}, {4, 256, "4K"}, {8, 512, "8K"}};
  const bool large = (id[kCellByte] & 0x07) == kCellLargePages;
  const size_t page = id[kGeometryByte] & 0x03;
  const size_t block = (id[kGeometryByte] >> 4) & 0x03;
  const Geometry* table = large ? kLarge : kSmall;
  return {table[page].pageKb, table[block].blockKb, table[page].pageName};
}

std::string IdText(const FlashIdBytes& id) {
  std::string text;
  for (uint8_t b : id) text += FormatText("%02X", {b});
  return text;
}

// The list line that takes a flash: the entry, whether it is the selectable line `flashIndex`
// names, and whether its CE field is 0.
struct ListMatch {
  FlashListEntry entry;
  bool isChosenLine = false;
};

std::optional<ListMatch> MatchFlashList(const std::vector<std::string>& lines, const FlashIdBytes& id, int ceCount,
                                        int flashIndex) {
  int selectable = 0;
  for (const std::string& line : lines) {
    if (line.find(',') == std::string::npos) continue;
    auto entry = ParseFlashListLine(line);
    if (!entry) continue;
    // Counted before the CE and ID tests, so that a line's number depends on the list alone and
    // not on the flash being matched.
    if (entry->ceCount != 0) ++selectable;
    if (entry->ceCount != 0 && entry->ceCount != ceCount) continue;
    // With no ID bytes to compare, the comparison below would succeed for every flash.
    if (entry->idCount == 0) continue;
    const size_t compared = std::min(static_cast<size_t>(entry->idCount), kFlashListMatchBytes);
    if (!std::equal(id.begin(), id.begin() + static_cast<ptrdiff_t>(compared), entry->id.begin())) continue;
    return ListMatch{*entry, entry->ceCount != 0 && selectable == flashIndex};
  }
  return std::nullopt;
}

std::optional<std::string> ReadListText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Column 1 of the port's list row, kept with the record for the run's log line.
void SetFlash(SortingPortRows& rows, SortingPortRecord& rec, const std::string& text) {
  rec.flashText = text;
  rows.SetFlashText(rec.port, text);
}

// Copies only the entry's own numbers. The type, CE count, page and block sizes are left to the
// caller, who takes them from different places.
void FillFromEntry(PortFlash& flash, const FlashListEntry& entry) {
  flash.a = entry.a;
  flash.b = entry.b;
  flash.c = entry.c;
  flash.d = entry.d;
  flash.e = entry.e;
  for (size_t i = 0; i < flash.mpDigits.size(); ++i) flash.mpDigits[i] = static_cast<uint8_t>(entry.mpDigits[i]);
}

}  // namespace

// Sends the first kRamCodeBytes of the file, trying a second time if the first download fails. A
// missing or shorter file returns false before anything is sent.
bool DownloadSortingIspToPort(drive::DiskLink disk, const std::filesystem::path& codeFile) {
  std::ifstream in(codeFile, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> code(kRamCodeBytes);
  in.read(reinterpret_cast<char*>(code.data()), static_cast<std::streamsize>(code.size()));
  if (static_cast<size_t>(in.gcount()) != code.size()) return false;
  if (DownloadRamCode(disk, code)) return true;
  return DownloadRamCode(disk, code) != 0;
}

// The ID starts at byte 1 of the row, after a leading byte that is not part of it. A maker of 0 or
// FF means no chip, and so does a row whose first two ID bytes are equal.
bool IsPresentIdRow(const uint8_t* row) {
  const uint8_t maker = row[1 + kMakerByte];
  return maker != 0xFF && maker != 0 && maker != row[1 + kDeviceByte];
}

FlashDescription DescribeFlash(const FlashIdBytes& id) {
  FlashDescription d;
  for (const Maker& m : kMakers) {
    if (m.code == id[kMakerByte]) d.maker = m.name;
  }
  const ChipSize* size = FindChipSize(id[kDeviceByte]);
  d.sizeText = size ? size->text : kUnknownSize;
  if (size) {
    d.megabytes = size->megabytes;
    if (id[kMakerByte] == kMakerToshiba && (id[kFifthByte] & kToshibaExtraBit)) d.megabytes += d.megabytes / kExtraShare;
  }
  const Geometry g = DecodeGeometry(id);
  d.pageKb = g.pageKb;
  d.blockKb = g.blockKb;
  d.pageName = g.pageName;
  // The cell kind is told by pages per block: 128 KB / 2 KB is 64 and counts as SLC, 256 KB / 2 KB
  // is 128 and counts as MLC. The smallest page in the tables is 1 KB, so the division is never by
  // zero.
  d.slc = g.blockKb / g.pageKb <= kMaxSlcPagesPerBlock;
  return d;
}

// The return value is 1 on every path; an unsupported flash shows in rec.result and on the port's
// row instead.
int IdentifyFlash(drive::DiskLink disk, SortingPortRecord& rec, const IdentifySettings& settings,
                  const LanguageTexts& language, SortingPortRows& rows) {
  const int port = rec.port;
  std::array<uint8_t, kFlashIdReplyBytes> reply{};
  DownloadSortingIspToPort(disk, settings.sortingCode);
  if (!disk.Send(PlainCdb(kSubFlashIds), reply.data(), kFlashIdReplyBytes, drive::kDirIn)) {
    platform::GetClock().SleepMs(kIdentifyRetryWaitMs);
    DownloadSortingIspToPort(disk, settings.sortingCode);
    // Drops whatever the failed read left behind. If the second read fails too, the rows stay
    // zero, none counts as present, and the port is treated as having no flash.
    reply.fill(0);
    if (!disk.Send(PlainCdb(kSubFlashIds), reply.data(), kFlashIdReplyBytes, drive::kDirIn)) reply.fill(0);
  }

  // A separate pass, because matching a list line needs the total CE count before the first row is
  // looked at.
  int ceCount = 0;
  for (size_t row = 0; row < kFlashIdReplyRows; ++row) {
    if (IsPresentIdRow(reply.data() + row * kFlashIdReplyRowBytes)) ++ceCount;
  }

  // An unreadable list matches nothing.
  const std::vector<std::string> lines = FlashListLines(ReadListText(settings.flashList).value_or(""));
  std::optional<ListMatch> found;
  uint32_t totalMegabytes = 0;
  std::string status;
  for (size_t row = 0; row < kFlashIdReplyRows; ++row) {
    const uint8_t* bytes = reply.data() + row * kFlashIdReplyRowBytes;
    if (!IsPresentIdRow(bytes)) continue;
    FlashIdBytes id{};
    std::copy_n(bytes + 1, kFlashIdBytes, id.begin());
    const std::string idText = IdText(id);
    if (auto match = MatchFlashList(lines, id, ceCount, settings.flashIndex)) {
      SetFlash(rows, rec, match->entry.name);
      status = " Flash ID: " + idText;
      found = std::move(match);
    }
    const FlashDescription d = DescribeFlash(id);
    std::string description = d.maker + d.sizeText;
    if (d.megabytes == 0) continue;  // an unknown part adds nothing
    totalMegabytes += d.megabytes;
    description += " " + d.pageName + (d.slc ? "-SLC" : "-MLC");
    if (!found) {
      SetFlash(rows, rec, description);
      status = " Flash ID: " + idText;
    }
    // `found` outlives its row, so a later row without a match of its own still uses the entry
    // found earlier.
    const FlashListEntry* entry = found ? &found->entry : nullptr;
    const int blocks = entry ? entry->e + entry->c - entry->d - entry->b : 0;
    status += FormatText("(%dx%d)", {ceCount, blocks});
    rows.SetStatusText(port, status);
    rec.flash.ceCount = ceCount;
    rec.flash.pageKb = d.pageKb;
    rec.flash.blockKb = d.blockKb;
    // Cleared first so that numbers from an earlier row or run do not stay when no entry is there
    // to replace them.
    rec.flash.a = rec.flash.b = rec.flash.c = rec.flash.d = rec.flash.e = 0;
    rec.flash.mpDigits = {};
    if (entry) FillFromEntry(rec.flash, *entry);
  }

  // A forced flash ID only changes what the row shows: rec.result is not set here, even when no
  // flash was found.
  if (settings.forceFlashId) {
    if (status.empty()) {
      SetFlash(rows, rec, std::string(kForcedNoFlashText));
      status = language.Get("ErrorCode", "Err9");
    }
    rows.SetStatus(port, {kForcedTextColour, kForcedBackground, false}, status);
  } else {
    const std::string err1 = language.Get("ErrorCode", "Err1");
    if (totalMegabytes == 0) {
      rows.SetImage(port, kImageError);
      ShowRowError(rows, port, err1);
      SetFlash(rows, rec, std::string(kNoFlashText));
    }
    const bool wrongLine = found && settings.flashIndex != 0 && !found->isChosenLine;
    // An entry with CE count 0 gives the flash its name on the row but still counts as not
    // supported.
    if (totalMegabytes == 0 || !found || wrongLine || found->entry.ceCount == 0) {
      rows.SetImage(port, kImageError);
      ShowRowError(rows, port, err1);
      rec.result = kResultFlashNotSupported;
    }
  }
  rec.flash.type = found ? found->entry.type : 0;
  return 1;
}

// There are three outcomes: nullopt for a line that does not parse or has no IDs, the ID bytes
// alone for an unknown or too large part, and otherwise the full flash data. A 4096 MB part is
// still accepted, an 8192 MB part is not. The CE count comes from the line, as no controller is
// asked.
std::optional<ForcedFlash> ParseForcedFlashLine(std::string_view line) {
  auto entry = ParseFlashListLine(line);
  if (!entry || entry->idCount == 0) return std::nullopt;
  ForcedFlash forced;
  std::copy_n(entry->id.begin(), kFlashIdBytes, forced.id.begin());
  const ChipSize* size = FindChipSize(forced.id[kDeviceByte]);
  if (!size || size->megabytes > kForcedMaxMegabytes) return forced;
  const Geometry g = DecodeGeometry(forced.id);
  PortFlash flash;
  flash.type = entry->type;
  flash.pageKb = g.pageKb;
  flash.blockKb = g.blockKb;
  flash.ceCount = entry->ceCount;
  FillFromEntry(flash, *entry);
  forced.flash = flash;
  return forced;
}

}  // namespace zql::sorter
