/*
 * Turns the INI description of a test station into a StationConfig, or into one error text and no
 * config at all. The [station] section is read first because its values are the starting values of
 * each unit; then come the disks, testers and sensor kits, each through ReadDisk, and last the
 * hubs. Section wraps one INI section and keeps the first error, so a reader can go on after a
 * failure and test ok() at the end. Within ReadDisk the order of reads matters: later checks use
 * the chip, the CE count and the geometry found before them.
 */
#include "flashsim/file_io.h"
#include "flashsim/station_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "flashsim/bch_code.h"
#include "flashsim/controller_rom.h"
#include "flashsim/older_produced.h"
#include "platform/build_values.h"
#include "platform/text_format.h"
#include "platform/usb_topology.h"

namespace zql::flashsim {

namespace {

using platform::EqualsNoCase;
using platform::Trim;

constexpr std::string_view kStationSection = "station";
constexpr std::string_view kDiskPrefix = "disk";
constexpr std::string_view kTesterPrefix = "tester";
constexpr std::string_view kSensorPrefix = "sensor";
// Units of the test station need no flash of their own; they get a small part unless told.
constexpr std::string_view kUnitFlashId = "98 75";
constexpr std::string_view kUnitInquiryTag = "TESTK";
constexpr uint8_t kTesterChip = 0x10;
constexpr uint8_t kSensorKitChip = 0x11;
constexpr uint8_t kLastOlderChip = 0x2F;  // the older generation: chip codes 0x00-0x2F
constexpr std::string_view kOlderUsbStringFf = "VNDSK";
constexpr uint32_t kBitsPerByte = 8;
constexpr std::string_view kBuildSection = "Emulator";
// The bits of one sector: 512 * 8 = 4096.
constexpr uint32_t kMaxBitFlips = kSectorSize * 8;
// The ASPI support info has one byte for the adapter count, with the status right above it, so a
// larger count would run into the status.
constexpr uint32_t kMaxAdapters = 255;

// A ';' that begins the value or follows a blank starts a comment.
std::string StripComment(std::string_view v) {
  // "500 ; note" gives "500" and "; note" gives an empty text, but "a;b" stays whole because no
  // blank comes before the ';'.
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == ';' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) return Trim(v.substr(0, i));
  }
  return Trim(v);
}

// Runs of separators yield no empty tokens: "1:0,, 3:2" split at commas and blanks gives "1:0" and
// "3:2", and a text of separators alone gives an empty list.
std::vector<std::string> Tokens(std::string_view s, std::string_view separators) {
  std::vector<std::string> out;
  std::string token;
  for (char c : s) {
    if (separators.find(c) != std::string_view::npos) {
      if (!token.empty()) out.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

// Reads the keys of one section and remembers the first error.
class Section {
 public:
  // Holds the INI file by reference, so the file must outlive the Section. The error pointer may
  // be null; failures then show only through ok().
  Section(const platform::IniFile& ini, std::string name, std::string* error)
      : ini_(ini), name_(std::move(name)), error_(error) {}

  bool ok() const { return ok_; }

  // No value means the key is absent; an empty string means it is there with nothing, or just a
  // comment, after it. Several callers treat the two cases differently.
  std::optional<std::string> Text(std::string_view key) const {
    auto v = ini_.Get(name_, key);
    if (!v) return std::nullopt;
    return StripComment(*v);
  }

  void Fail(std::string_view key, std::string_view what) {
    // Later failures are often consequences of the first, so they are dropped and the first
    // message stays.
    if (!ok_) return;
    ok_ = false;
    if (error_) *error_ = FormatText("[%s] %s: %s", {name_, key, what});
  }

  // Absent or empty: `out` keeps its default.
  template <typename T>
  void Number(std::string_view key, T& out, uint64_t min, uint64_t max) {
    auto text = Text(key);
    if (!text || text->empty()) return;
    auto v = ParseNumber(*text);
    if (!v || *v < min || *v > max) {
      Fail(key, FormatText("expected a number from %u to %u, found \"%s\"", {min, max, *text}));
      return;
    }
    // The range was checked on the 64-bit value, so this cast loses nothing as long as the
    // caller's max fits into T.
    out = static_cast<T>(*v);
  }

  // `on` is the word that sets the field to true, whatever it says in plain speech: service_stop =
  // refuses sets serviceStopRefused. The common pairs 1/0, yes/no and true/false work for each
  // flag besides its own two words.
  void Flag(std::string_view key, bool& out, std::string_view on, std::string_view off) {
    auto text = Text(key);
    if (!text || text->empty()) return;
    for (std::string_view yes : {on, std::string_view("1"), std::string_view("yes"), std::string_view("true")}) {
      if (EqualsNoCase(*text, yes)) { out = true; return; }
    }
    for (std::string_view no : {off, std::string_view("0"), std::string_view("no"), std::string_view("false")}) {
      if (EqualsNoCase(*text, no)) { out = false; return; }
    }
    Fail(key, FormatText("expected %s or %s, found \"%s\"", {on, off, *text}));
  }

  // One of the words of `choices`, matched without regard to case.
  template <typename T, size_t N>
  void Choice(std::string_view key, T& out, const std::pair<std::string_view, T> (&choices)[N]) {
    auto text = Text(key);
    if (!text || text->empty()) return;
    // Collected along the way for the error text. A match returns early, so when the loop runs out
    // the list holds all the words.
    std::string words;
    for (const auto& [word, value] : choices) {
      if (EqualsNoCase(*text, word)) { out = value; return; }
      words += words.empty() ? std::string(word) : " | " + std::string(word);
    }
    Fail(key, FormatText("expected %s, found \"%s\"", {words, *text}));
  }

  void Bytes(std::string_view key, std::vector<uint8_t>& out) {
    auto text = Text(key);
    if (!text || text->empty()) return;
    auto bytes = ParseHexBytes(*text);
    if (!bytes) {
      Fail(key, FormatText("expected hexadecimal bytes, found \"%s\"", {*text}));
      return;
    }
    out = std::move(*bytes);
  }

  // Adds to the list instead of replacing it. "0:17, 1:3" gives block 17 of CE 0 and block 3 of CE
  // 1. Only the general limits are tested here; ReadDisk checks the blocks against the flash once
  // its geometry is known.
  void Blocks(std::string_view key, std::vector<BlockRef>& out) {
    auto text = Text(key);
    if (!text) return;
    for (const std::string& token : Tokens(*text, ", \t")) {
      size_t colon = token.find(':');
      auto ce = colon == std::string::npos ? std::nullopt : ParseNumber(std::string_view(token).substr(0, colon));
      auto block = colon == std::string::npos ? std::nullopt : ParseNumber(std::string_view(token).substr(colon + 1));
      if (!ce || !block || *ce >= kMaxCes || *block > UINT32_MAX) {
        Fail(key, FormatText("expected CE:block, found \"%s\"", {token}));
        return;
      }
      out.push_back({static_cast<uint32_t>(*ce), static_cast<uint32_t>(*block)});
    }
  }

  // Unlike the numeric readers, a key that is present but empty does replace the default, so a
  // text can be blanked on purpose.
  void String(std::string_view key, std::string& out) {
    if (auto text = Text(key)) out = *text;
  }

  const std::string& name() const { return name_; }

 private:
  const platform::IniFile& ini_;
  std::string name_;
  std::string* error_;
  bool ok_ = true;
};

// Most chip codes show five id bytes of a CE; the 0xB0-0xBF controllers show eight.
constexpr size_t kIdBytes = FlashIdBytes().size();
constexpr size_t kLongIdBytes = LongFlashIdBytes().size();
constexpr uint8_t kFirstLongIdChip = 0xB0, kLastLongIdChip = 0xBF;

// Groups are separated by '/', as in "98 75 / 98 76" for two CEs. The ids are kept in the long
// form, with zeros after the bytes given, and a group of fewer than 2 or more than maxBytes bytes
// refuses the whole text. So does a text without a group. The caller matches the number of groups
// to the CEs.
std::optional<std::vector<LongFlashIdBytes>> ParseFlashIds(std::string_view text, size_t maxBytes) {
  std::vector<LongFlashIdBytes> out;
  for (const std::string& group : Tokens(text, "/")) {
    auto bytes = ParseHexBytes(group);
    if (!bytes || bytes->size() < 2 || bytes->size() > maxBytes) return std::nullopt;
    LongFlashIdBytes id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    out.push_back(id);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// "CE:block:page, ..."
bool ParsePages(std::string_view text, std::vector<FlashPageRef>& out) {
  for (const std::string& token : Tokens(text, ", \t")) {
    const std::vector<std::string> parts = Tokens(token, ":");
    if (parts.size() != 3) return false;
    auto ce = ParseNumber(parts[0]), block = ParseNumber(parts[1]), page = ParseNumber(parts[2]);
    // The numbers must fit the 32-bit fields; whether such a page exists on this flash is checked
    // by ReadDisk. On failure `out` may already hold the pages before the bad token.
    if (!ce || !block || !page || *ce >= kMaxCes || *block > UINT32_MAX || *page > UINT32_MAX) return false;
    out.push_back({static_cast<uint32_t>(*ce), static_cast<uint32_t>(*block), static_cast<uint32_t>(*page)});
  }
  return true;
}

// The prefix serves twice: ParseStationConfig picks the sections by it, and ReadDisk builds the
// unit's name from it, such as "disk" and 3 for "disk3".
std::string_view PrefixOf(UnitKind kind) {
  switch (kind) {
    case UnitKind::Tester: return kTesterPrefix;
    case UnitKind::SensorKit: return kSensorPrefix;
    case UnitKind::Disk: break;
  }
  return kDiskPrefix;
}

// One group of 8 bytes for every CE, or one group per CE separated by '/'.
std::optional<std::vector<ExtendedIdBytes>> ParseExtendedIds(std::string_view text, uint32_t ces) {
  std::vector<ExtendedIdBytes> out;
  for (const std::string& group : Tokens(text, "/")) {
    auto bytes = ParseHexBytes(group);
    if (!bytes || bytes->size() != ExtendedIdBytes().size()) return std::nullopt;
    ExtendedIdBytes id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    out.push_back(id);
  }
  // With 4 CEs, one group becomes four equal ids and four groups are taken as they are, while two
  // groups fail the test below.
  if (out.size() == 1) out.resize(ces, out.front());
  if (out.size() != ces) return std::nullopt;
  return out;
}

// "1:0, 3:2": CE 1 answers as CE 0, CE 3 as CE 2. A CE answers as one that answers for itself.
void ReadCeAliases(Section& s, const DiskConfig& d, std::vector<CeAlias>& out) {
  auto text = s.Text("ce_alias");
  if (!text) return;
  for (const std::string& token : Tokens(*text, ", \t")) {
    size_t colon = token.find(':');
    auto ce = colon == std::string::npos ? std::nullopt : ParseNumber(std::string_view(token).substr(0, colon));
    auto as = colon == std::string::npos ? std::nullopt : ParseNumber(std::string_view(token).substr(colon + 1));
    // A CE naming itself has to be refused here, because the pair check below skips the comparison
    // of an entry with itself. d.ces must already be read.
    if (!ce || !as || *ce >= d.ces || *as >= d.ces || *ce == *as) {
      s.Fail("ce_alias", FormatText("expected CE:CE, two different CEs of the disk, found \"%s\"", {token}));
      return;
    }
    out.push_back({static_cast<uint32_t>(*ce), static_cast<uint32_t>(*as)});
  }
  // Each entry is compared with each other one. "1:0, 1:2" fails because CE 1 is named twice, and
  // "1:0, 0:2" because CE 1 would answer as CE 0, which is an alias itself. Whoever resolves an
  // alias therefore needs a single step.
  for (const CeAlias& a : out) {
    for (const CeAlias& b : out) {
      if (&a != &b && (a.ce == b.ce || a.answersAs == b.ce)) {
        s.Fail("ce_alias", FormatText("CE %u is named twice or answers as a CE that is itself an alias", {b.ce}));
        return;
      }
    }
  }
}

// "ADDR:BIT" or "ADDR:BIT:VALUE"; the bit reads 0 unless VALUE is 1.
void ReadRamStuckBit(Section& s, std::optional<RamStuckBit>& out) {
  auto text = s.Text("ram_stuck_bit");
  if (!text || text->empty()) return;
  auto parts = Tokens(*text, ":");
  // Only `value` starts with 0. With fewer than two or more than three parts, address and bit stay
  // empty and the test below refuses the text. "100:3" gives address 100, bit 3, reading 0;
  // "100:3:1" makes the same bit read 1.
  std::optional<uint64_t> address, bit, value = 0;
  if (parts.size() == 2 || parts.size() == 3) {
    address = ParseNumber(Trim(parts[0]));
    bit = ParseNumber(Trim(parts[1]));
    if (parts.size() == 3) value = ParseNumber(Trim(parts[2]));
  }
  if (!address || !bit || !value || *address > UINT16_MAX || *bit >= kBitsPerByte || *value > 1) {
    s.Fail("ram_stuck_bit", FormatText("expected ADDRESS:BIT or ADDRESS:BIT:VALUE, found \"%s\"", {*text}));
    return;
  }
  out = RamStuckBit{static_cast<uint16_t>(*address), static_cast<uint8_t>(*bit), *value == 1};
}

// "LBA:OFFSET": the byte READ(10) returns inverted.
void ReadLbaReadFlip(Section& s, std::optional<LbaReadFlip>& out) {
  auto text = s.Text("read_flip");
  if (!text || text->empty()) return;
  auto parts = Tokens(*text, ":");
  std::optional<uint64_t> lba, offset;
  if (parts.size() == 2) {
    lba = ParseNumber(Trim(parts[0]));
    offset = ParseNumber(Trim(parts[1]));
  }
  // The offset has to lie inside one sector: "10:511" is the last byte of sector 10, and "10:512"
  // is refused instead of running on into sector 11. Any count of parts but two leaves both values
  // empty and ends here too.
  if (!lba || !offset || *lba > UINT32_MAX || *offset >= kSectorSize) {
    s.Fail("read_flip", FormatText("expected LBA:OFFSET (offset below 512), found \"%s\"", {*text}));
    return;
  }
  out = LbaReadFlip{static_cast<uint32_t>(*lba), static_cast<uint32_t>(*offset)};
}

// The word lists here are used for the [station] section and again for each unit, so both accept
// the same spellings.
constexpr std::pair<std::string_view, NandRules> kNandRules[] = {{"strict", NandRules::Strict}, {"trace", NandRules::Trace}};
constexpr std::pair<std::string_view, FactoryBadErase> kFactoryBadErase[] = {{"refuses", FactoryBadErase::Refuses},
                                                                             {"wipes", FactoryBadErase::Wipes}};
constexpr std::pair<std::string_view, HangMode> kHangModes[] = {{"stays", HangMode::Stays}, {"resets", HangMode::Resets}};
// `ready_after_reset = 3000ms`, or `never`.
void ReadReadyAfterReset(Section& s, DiskConfig& d) {
  auto text = s.Text("ready_after_reset");
  if (!text || text->empty()) return;
  // Compared exactly, so the word has to be in lower case, as does the "ms" suffix below.
  if (*text == "never") {
    d.neverReadyAfterReset = true;
    return;
  }
  std::string_view number = *text;
  // A bare "ms" is too short to lose its suffix and then fails as a number.
  if (number.size() > 2 && number.substr(number.size() - 2) == "ms") number.remove_suffix(2);
  uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
  // The whole text must be consumed, so "3000 ms" fails on the blank left before the suffix, and a
  // number beyond 32 bits fails through ec. Zero is accepted.
  if (ec != std::errc{} || end != number.data() + number.size() || number.empty()) {
    s.Fail("ready_after_reset", FormatText("expected milliseconds (\"3000ms\") or never, found \"%s\"", {*text}));
    return;
  }
  d.readyAfterResetMs = ms;
}

// `unplug_after = 500` counts the disk's commands, `unplug_after = 3000ms` the time since the opening.
void ReadUnplugAfter(Section& s, DiskConfig& d) {
  auto text = s.Text("unplug_after");
  if (!text || text->empty()) return;
  std::string number = *text;
  // Here the suffix may be in any case and may follow a blank, since the number is trimmed after
  // the cut: "3000 MS" becomes 3000 milliseconds.
  const bool ms = number.size() > 2 && EqualsNoCase(std::string_view(number).substr(number.size() - 2), "ms");
  if (ms) number = Trim(std::string_view(number).substr(0, number.size() - 2));
  auto v = ParseNumber(number);
  // Zero is refused, so a unit cannot be told to unplug after nothing.
  if (!v || *v == 0 || *v > UINT32_MAX) {
    s.Fail("unplug_after", FormatText("expected a number of commands or of milliseconds (\"3000ms\"), found \"%s\"", {*text}));
    return;
  }
  (ms ? d.unplugAfterMs : d.unplugAfterCommands) = static_cast<uint32_t>(*v);
}

// Fills `d` from one section; the caller has already put the station-wide defaults into it. The
// reads go on after a failure, which is why the checks on combined values ask s.ok() first: they
// would otherwise work with values that were never set properly. Returns false when anything
// failed, with the first error in `error`.
bool ReadDisk(const platform::IniFile& ini, const std::string& section, UnitKind kind, uint32_t number,
              const platform::IniFile& buildValues, DiskConfig& d, std::string* error) {
  Section s(ini, section, error);
  d.name = std::string(PrefixOf(kind)) + std::to_string(number);
  d.kind = kind;
  bool unit = kind != UnitKind::Disk;

  auto chip = s.Text("chip");
  // A tester or sensor kit has a chip code by its kind, and a "chip" key in its section still
  // overrides it. A disk has no such default and must name its chip.
  if (unit) d.chip = kind == UnitKind::Tester ? kTesterChip : kSensorKitChip;
  else if (!chip || chip->empty()) s.Fail("chip", "missing");
  s.Number("chip", d.chip, 0, 0xFF);
  s.Number("ces", d.ces, 1, kMaxCes);

  auto idText = s.Text("flash_id");
  // The chip code decides how many id bytes a group may have, so it has to be read before the ids.
  const bool longIds = d.chip >= kFirstLongIdChip && d.chip <= kLastLongIdChip;
  if (unit && (!idText || idText->empty())) idText = std::string(kUnitFlashId);
  if (!idText || idText->empty()) {
    s.Fail("flash_id", "missing");
  } else if (auto ids = ParseFlashIds(*idText, longIds ? kLongIdBytes : kIdBytes)) {
    // One group stands for all CEs: "98 75" with ces = 4 is copied four times. Two groups with
    // four CEs are an error, since nothing says which CE has which.
    if (ids->size() == 1) ids->resize(d.ces, ids->front());
    if (ids->size() != d.ces) s.Fail("flash_id", "give one group of id bytes, or one per CE");
    d.longFlashIds = std::move(*ids);
    // Both forms are kept with the same index per CE: the full id in longFlashIds and its leading
    // bytes in flashIds.
    for (const LongFlashIdBytes& id : d.longFlashIds) {
      FlashIdBytes shortId{};
      std::copy_n(id.begin(), shortId.size(), shortId.begin());
      d.flashIds.push_back(shortId);
    }
  } else {
    s.Fail("flash_id", FormatText("expected 2 to %u hexadecimal bytes per CE, found \"%s\"",
                                  {longIds ? kLongIdBytes : kIdBytes, *idText}));
  }

  if (auto bus = s.Text("bus"); bus && !bus->empty()) {
    if (EqualsNoCase(*bus, "single")) d.bus = Bus::Single;
    else if (EqualsNoCase(*bus, "interleaved")) d.bus = Bus::Interleaved;
    else s.Fail("bus", FormatText("expected single or interleaved, found \"%s\"", {*bus}));
  }

  // The first CE's id alone decides the geometry, as there is one geometry for the whole disk. The
  // three keys below then override single values of it. If the id is unknown, the geometry stays
  // as it was and Valid() decides whether the keys gave enough.
  if (s.ok() && !d.flashIds.empty()) {
    if (auto g = GeometryFromFlashId(d.flashIds.front())) d.geometry = *g;
  }
  s.Number("blocks", d.geometry.blocks, 1, 1u << 24);
  s.Number("pages", d.geometry.pagesPerBlock, 1, 1024);
  s.Number("page_size", d.geometry.pageSize, kSectorSize, 64 * 1024);
  // The range alone would let 1000 through, but 1000 % 512 = 488 leaves a part of a sector.
  if (s.ok() && d.geometry.pageSize % kSectorSize != 0) s.Fail("page_size", "not a multiple of 512");
  if (s.ok() && !d.geometry.Valid()) {
    s.Fail("blocks", "the flash id is not in the table of parts: give blocks, pages and page_size");
  }
  // the vendor commands address the flash by a 32-bit sector number
  if (s.ok() && static_cast<uint64_t>(d.ces) * d.geometry.blocks * d.geometry.SectorsPerBlock() > UINT32_MAX) {
    s.Fail("blocks", "the flash is larger than a 32-bit sector address reaches");
  }

  s.Number("extended_blocks", d.extendedBlocks, 0, d.geometry.blocks);
  // Extended blocks count per CE on top of the ordinary ones, so the total is checked again. The
  // first factor is widened to 64 bits because the product can wrap: 4 CEs * 4194304 blocks * 256
  // sectors is 4294967296, one more than UINT32_MAX, and would be 0 in 32 bits.
  if (s.ok() && static_cast<uint64_t>(d.ces) * (d.geometry.blocks + d.extendedBlocks) * d.geometry.SectorsPerBlock() >
                    UINT32_MAX) {
    s.Fail("extended_blocks", "the flash is larger than a 32-bit sector address reaches");
  }

  // Unlike many other keys, an empty value is an error here, because it has no dash.
  if (auto hole = s.Text("missing_blocks")) {
    uint32_t from = 0, to = 0;
    const std::string& h = *hole;
    const size_t dash = h.find('-');
    // The min() keeps the end pointer inside the text when there is no dash and find() returned
    // npos. The first number must stop exactly at the dash, so "100 - 200" with blanks is refused.
    const auto first = std::from_chars(h.data(), h.data() + std::min(dash, h.size()), from);
    const bool parsed = dash != std::string::npos && first.ec == std::errc() && first.ptr == h.data() + dash &&
                        std::from_chars(h.data() + dash + 1, h.data() + h.size(), to).ptr == h.data() + h.size();
    // END may equal the number of blocks, which is one past the last block number: on 1024 blocks
    // "1000-1024" is accepted. "100-" or an END too large for 32 bits leaves `to` at 0 and is
    // caught by from >= to.
    if (!parsed || from >= to || to > d.geometry.blocks) {
      s.Fail("missing_blocks", "expected FIRST-END, a range of blocks within the flash's");
    } else {
      d.missingFrom = from;
      d.missingTo = to;
    }
  }

  s.Blocks("bad_blocks", d.badBlocks);
  s.Blocks("erase_fail", d.eraseFail);
  s.Blocks("program_fail", d.programFail);
  s.Blocks("stuck_bit", d.stuckBit);
  // Must come after "ces" and before the loop below, which uses the aliases to check the block
  // lists.
  ReadCeAliases(s, d, d.ceAliases);
  for (auto [key, list] : {std::pair{"bad_blocks", &d.badBlocks}, std::pair{"erase_fail", &d.eraseFail},
                           std::pair{"program_fail", &d.programFail}, std::pair{"stuck_bit", &d.stuckBit}}) {
    for (const BlockRef& b : *list) {
      // Extended blocks are allowed in these lists: with 1024 blocks and 8 extended ones, 0:1031
      // is the last valid block of CE 0.
      if (s.ok() && (b.ce >= d.ces || b.block >= d.geometry.blocks + d.extendedBlocks)) {
        s.Fail(key, FormatText("block %u:%u is not on the flash", {b.ce, b.block}));
      }
      // An alias has no blocks of its own. With ce_alias = 1:0 an entry 1:17 is refused and has to
      // be given as 0:17, so that one block is not described in two places.
      for (const CeAlias& a : d.ceAliases) {
        if (s.ok() && a.ce == b.ce) {
          s.Fail(key, FormatText("CE %u answers as CE %u: give its blocks on CE %u", {a.ce, a.answersAs, a.answersAs}));
        }
      }
    }
  }
  s.Number("wear_limit", d.wearLimit, 0, UINT32_MAX);
  s.Number("bit_flips", d.bitFlips, 0, kMaxBitFlips);
  s.Number("ecc_bits", d.eccBits, 0, BchCode::kMaxStrength);
  s.Flag("write_protect", d.writeProtect, "on", "off");
  s.Flag("short_answers", d.shortAnswers, "on", "off");
  s.Flag("second_lun", d.secondLun, "on", "off");
  s.Flag("fixed_disk", d.fixedDisk, "on", "off");
  s.Flag("bad_mark", d.badMarkSticks, "sticks", "slips");
  // The kind is tested besides the chip code because the default codes of the testers and sensor
  // kits, 0x10 and 0x11, lie within the older disks' range. The same holds for "produced" below.
  if (s.ok() && d.secondLun && (kind != UnitKind::Disk || d.chip > kLastOlderChip)) {
    s.Fail("second_lun", "only an older disk (chip code 0x00-0x2F) has a second LUN");
  }
  s.Flag("produced", d.produced, "on", "off");
  // Stored as an optional: an absent key leaves it without a value, while an empty one gives an
  // empty password. The hint works the same way.
  d.producedPassword = s.Text("produced_password");
  d.producedHint = s.Text("produced_hint");
  if (s.ok() && d.producedPassword && d.producedPassword->size() > kOlderPasswordSize) {
    s.Fail("produced_password", "a password of 20 characters at most");
  }
  if (s.ok() && d.producedHint && d.producedHint->size() > kOlderHintSize) {
    s.Fail("produced_hint", "a hint of 64 characters at most");
  }
  s.Number("password_tries", d.passwordTries, 1, 15);
  s.Number("bank_count_answer", d.bankCountAnswer, 0, 256);
  if (s.ok() && d.produced && (kind != UnitKind::Disk || d.chip > kLastOlderChip)) {
    s.Fail("produced", "only an older disk (chip code 0x00-0x2F) is produced by the emulator");
  }
  s.String("hub_port", d.hubPort);

  // The build values supply the inquiry texts first and the section's own keys are read
  // afterwards, so the section wins. Testers and sensor kits take a fixed tag, but their vendor,
  // product and revision come from the build values as well.
  const auto& values = platform::GetBuildValues();
  d.inquiryTag = unit ? std::string(kUnitInquiryTag) : values.GetString(kBuildSection, "InquiryTag", "VKDSK");
  d.inquiryVendor = values.GetString(kBuildSection, "InquiryVendor", "ZQL");
  d.inquiryProduct = values.GetString(kBuildSection, "InquiryProduct", "USB DISK");
  d.inquiryRevision = values.GetString(kBuildSection, "InquiryRevision", "1.00");
  s.String("inquiry_tag", d.inquiryTag);
  // Set before the key is read, so that usb_string_ff can replace the default, also with an empty
  // text. The length check after it covers whichever text was left.
  if (kind == UnitKind::Disk && d.chip <= kLastOlderChip) d.usbStringFf = std::string(kOlderUsbStringFf);
  s.String("usb_string_ff", d.usbStringFf);
  if (s.ok() && d.usbStringFf.size() > kMaxUsbStringFf) {
    s.Fail("usb_string_ff", FormatText("at most %u characters", {kMaxUsbStringFf}));
  }
  s.String("inquiry_vendor", d.inquiryVendor);
  s.String("inquiry_product", d.inquiryProduct);
  s.String("inquiry_revision", d.inquiryRevision);

  s.Number("capacity", d.capacity, 0, UINT32_MAX);
  s.Bytes("fail_command", d.failCommand);
  s.Bytes("hang_command", d.hangCommand);
  s.Number("hang_count", d.hangCount, 0, UINT32_MAX);
  s.Bytes("unplug_command", d.unplugCommand);
  s.Number("unplug_count", d.unplugCount, 1, UINT32_MAX);
  s.Choice("hang_command_mode", d.hangMode, kHangModes);
  s.Choice("nand_rules", d.nandRules, kNandRules);
  s.Choice("factory_bad_erase", d.factoryBadErase, kFactoryBadErase);
  ReadUnplugAfter(s, d);
  ReadReadyAfterReset(s, d);
  s.Number("replug_after_ms", d.replugAfterMs, 0, UINT32_MAX);

  // One id or one per CE, so "ces" has to be known by now.
  if (auto text = s.Text("ext_id"); text && !text->empty()) {
    if (auto ids = ParseExtendedIds(*text, d.ces)) d.extendedIds = std::move(*ids);
    else s.Fail("ext_id", FormatText("expected 8 hexadecimal bytes, once or once per CE, found \"%s\"", {*text}));
  }
  ReadRamStuckBit(s, d.ramStuckBit);
  ReadLbaReadFlip(s, d.readFlip);
  if (auto text = s.Text("write_damage"); text && !text->empty()) {
    std::string why;
    // The parser explains its own failures, and its text becomes the message for this key.
    if (auto rules = ParseWriteDamage(*text, &why)) d.writeDamage = std::move(*rules);
    else s.Fail("write_damage", why);
  }
  s.Flag("rom_fault", d.romFault, "on", "off");
  if (auto text = s.Text("weak_pages"); text && !text->empty()) {
    if (!ParsePages(*text, d.weakPages)) {
      s.Fail("weak_pages", FormatText("expected CE:block:page, ..., found \"%s\"", {*text}));
    }
    for (const FlashPageRef& p : d.weakPages) {
      // Weak pages must lie in the ordinary blocks; unlike the block lists above, extended blocks
      // are not accepted here.
      if (s.ok() && (p.ce >= d.ces || p.block >= d.geometry.blocks || p.page >= d.geometry.pagesPerBlock)) {
        s.Fail("weak_pages", FormatText("page %u:%u:%u is not on the flash", {p.ce, p.block, p.page}));
      }
    }
  }
  // Runs only while everything before it was good, since it looks up the sum by the final chip
  // code. An error here is reported under "chip", the key that chose the entry.
  if (std::string why; s.ok() && !FindRomSum(buildValues, d.chip, &d.romSum, &why)) {
    s.Fail("chip", FormatText("the build values cannot be read: %s", {why}));
  }
  if (kind == UnitKind::Tester) {
    // Number() silently keeps the default for an absent or empty key, so the presence of the id
    // has to be tested separately. The same goes for sensor_id.
    if (auto t = s.Text("tester_id"); !t || t->empty()) s.Fail("tester_id", "missing");
    s.Number("tester_id", d.testerId, 0, 0xFF);
  }
  if (kind == UnitKind::SensorKit) {
    if (auto t = s.Text("sensor_id"); !t || t->empty()) s.Fail("sensor_id", "missing");
    s.Number("sensor_id", d.sensorId, 0, 0xFF);
  }
  return s.ok();
}

}  // namespace

// Takes bytes of one or two digits, each with or without "0x": "0x98, 75 5" gives 98 75 05. "9875"
// is refused, as the bytes must be separated. A text without tokens gives an empty list and not a
// failure, so a caller that needs bytes has to check the size.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<uint8_t> out;
  for (std::string token : Tokens(text, " \t,")) {
    // A bare "0x" keeps its prefix and then fails, because the parse stops at the 'x'.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token = token.substr(2);
    if (token.empty() || token.size() > 2) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v, 16);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Looks for the exact name first, then takes the first entry that differs only in case. When
// nothing matches, or the folder cannot be read, it returns the exact path all the same, so a
// result does not prove that the file exists.
std::filesystem::path FindNoCase(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  auto exact = folder / std::string(name);
  if (std::filesystem::exists(exact, ec)) return exact;
  // The error_code forms end the loop on a file system error instead of throwing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path();
  }
  return exact;
}

namespace {

constexpr std::string_view kHubPrefix = "hub";
constexpr uint32_t kMaxHubPorts = 255;
constexpr size_t kAdapterAddressLength = 6;

// "02:00:00:12:34:56", with '-' or blanks between the bytes as well.
std::optional<std::vector<uint8_t>> ParseAdapterAddress(std::string_view text) {
  // With ':' and '-' turned into blanks, ParseHexBytes can split the address. "020000123456"
  // without separators is a single long token and fails.
  std::string spaced(text);
  std::replace_if(spaced.begin(), spaced.end(), [](char c) { return c == ':' || c == '-'; }, ' ');
  auto bytes = ParseHexBytes(spaced);
  if (!bytes || bytes->size() != kAdapterAddressLength) return std::nullopt;
  return bytes;
}

// [hubN] sections, in the order of N.
bool ReadHubs(const platform::IniFile& ini, StationConfig& config, std::string* error) {
  std::vector<std::pair<uint64_t, std::string>> sections;
  for (const std::string& name : ini.Sections()) {
    // A section named just "hub" has no number and is skipped.
    if (name.size() <= kHubPrefix.size() || !EqualsNoCase(std::string_view(name).substr(0, kHubPrefix.size()), kHubPrefix)) continue;
    std::string_view digits = std::string_view(name).substr(kHubPrefix.size());
    // A name such as "hub1a" is not taken for a hub and is passed over without an error.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) continue;
    if (auto n = ParseNumber(digits)) sections.emplace_back(*n, name);
  }
  // Sorted by number and not by text, so [hub10] comes after [hub2].
  std::sort(sections.begin(), sections.end());
  for (const auto& [number, name] : sections) {
    Section s(ini, name, error);
    HubConfig hub;
    auto port = s.Text("port");
    if (!port || port->empty()) {
      s.Fail("port", "missing");
    } else if (!platform::ParentHubPort(*port)) {
      s.Fail("port", FormatText("expected a port path such as 1-2 or 1-2.3, found \"%s\"", {*port}));
    } else {
      hub.port = *port;
    }
    s.Number("ports", hub.ports, 1, kMaxHubPorts);
    // Read after "ports" and only while the section is good, because each failed port is checked
    // against that count. Ports are numbered from 1.
    if (auto text = s.Text("failed_ports"); s.ok() && text) {
      for (const std::string& token : Tokens(*text, ", \t")) {
        auto port = ParseNumber(token);
        if (!port || *port == 0 || *port > hub.ports) {
          s.Fail("failed_ports", FormatText("\"%s\" is not a port of the hub (1-%u)", {token, hub.ports}));
          break;
        }
        hub.failedPorts.push_back(static_cast<uint32_t>(*port));
      }
    }
    // Two hubs cannot sit in the same port. The list holds only the hubs already accepted, so the
    // error is reported for the one with the higher number.
    for (const HubConfig& other : config.hubs) {
      if (s.ok() && other.port == hub.port) s.Fail("port", FormatText("another hub is plugged into %s", {hub.port}));
    }
    if (!s.ok()) return false;
    config.hubs.push_back(std::move(hub));
  }
  return true;
}

}  // namespace

// Returns a config only if each section that it reads is good; at the first failure it returns
// nothing and leaves the reason in `error`, if that is not null.
std::optional<StationConfig> ParseStationConfig(const platform::IniFile& ini, std::string* error) {
  StationConfig config;
  Section station(ini, std::string(kStationSection), error);
  station.Number("seed", config.seed, 0, UINT32_MAX);
  station.Flag("latency", config.latency, "on", "off");
  if (auto aspi = station.Text("aspi"); aspi && !aspi->empty()) {
    if (EqualsNoCase(*aspi, "present")) config.aspi = AspiMode::Present;
    else if (EqualsNoCase(*aspi, "missing")) config.aspi = AspiMode::Missing;
    else if (EqualsNoCase(*aspi, "no_entry")) config.aspi = AspiMode::NoEntry;
    else if (EqualsNoCase(*aspi, "bad_info")) config.aspi = AspiMode::BadInfo;
    else station.Fail("aspi", FormatText("expected present, missing, no_entry or bad_info, found \"%s\"", {*aspi}));
  }
  station.Number("aspi_adapters", config.aspiAdapters, 1, kMaxAdapters);
  station.Flag("maker_driver", config.makerDriver, "present", "absent");
  if (auto mac = station.Text("mac"); mac && !mac->empty()) {
    auto bytes = ParseAdapterAddress(*mac);
    if (bytes) config.mac = std::move(*bytes);
    else station.Fail("mac", FormatText("expected six hexadecimal bytes such as 02:00:00:12:34:56, found \"%s\"", {*mac}));
  }
  station.Number("helper_running", config.helperRunning, 0, UINT16_MAX);
  station.Flag("service_stop", config.serviceStopRefused, "refuses", "stops");
  station.Flag("administrator", config.administrator, "1", "0");
  station.Choice("nand_rules", config.nandRules, kNandRules);
  station.Choice("factory_bad_erase", config.factoryBadErase, kFactoryBadErase);
  station.Choice("hang_command_mode", config.hangMode, kHangModes);
  // Stops before any unit is read, since the units start from the station's values.
  if (!station.ok()) return std::nullopt;

  // When the file cannot be loaded an empty one is used, and FindRomSum decides in ReadDisk
  // whether that is an error.
  platform::IniFile buildValues = platform::IniFile::Load(platform::BuildValuesPath()).value_or(platform::IniFile{});
  // [diskN] sections in the order of N, which is the order they are plugged; then the testers
  // and the sensor kits likewise
  for (UnitKind kind : {UnitKind::Disk, UnitKind::Tester, UnitKind::SensorKit}) {
    const std::string_view prefix = PrefixOf(kind);
    std::vector<std::pair<uint32_t, std::string>> sections;
    for (const std::string& name : ini.Sections()) {
      if (name.size() <= prefix.size() || !EqualsNoCase(std::string_view(name).substr(0, prefix.size()), prefix)) continue;
      auto n = ParseNumber(std::string_view(name).substr(prefix.size()));
      bool digits = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      // Sections such as [disk], [disk0] or [disk1a] are not units and are ignored; numbering
      // starts at 1.
      if (!digits || !n || *n == 0 || *n > UINT32_MAX) continue;
      for (const auto& [m, other] : sections) {
        // [disk1] and [disk01] are different section names with the same number. Both units would
        // be called "disk1" and their plug order would be unclear, so this is an error.
        if (m == *n) {
          if (error) *error = FormatText("[%s] and [%s] name the same %s", {other, name, prefix});
          return std::nullopt;
        }
      }
      sections.emplace_back(static_cast<uint32_t>(*n), name);
    }
    std::sort(sections.begin(), sections.end());
    for (const auto& [number, name] : sections) {
      DiskConfig d;
      // These have to be set before ReadDisk, where a key that is absent or empty leaves the field
      // as it finds it.
      d.nandRules = config.nandRules;
      d.factoryBadErase = config.factoryBadErase;
      d.hangMode = config.hangMode;
      if (!ReadDisk(ini, name, kind, number, buildValues, d, error)) return std::nullopt;
      // The position in this list follows kind first and number second: [disk1], [disk3],
      // [tester1] end up at 0, 1 and 2, so gaps in the numbers leave no gaps in the list.
      config.disks.push_back(std::move(d));
    }
  }
  if (!ReadHubs(ini, config, error)) return std::nullopt;
  return config;
}

}  // namespace zql::flashsim
