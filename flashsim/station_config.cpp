#include "flashsim/station_config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "platform/build_values.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

using platform::EqualsNoCase;
using platform::Trim;

constexpr std::string_view kStationSection = "station";
constexpr std::string_view kDiskPrefix = "disk";
constexpr std::string_view kBuildSection = "Emulator";
constexpr uint32_t kMaxBitFlips = kSectorSize * 8;
constexpr uint32_t kMaxAdapters = 255;

// A ';' that begins the value or follows a blank starts a comment.
std::string StripComment(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == ';' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) return Trim(v.substr(0, i));
  }
  return Trim(v);
}

std::optional<uint64_t> ParseNumber(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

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
  Section(const platform::IniFile& ini, std::string name, std::string* error)
      : ini_(ini), name_(std::move(name)), error_(error) {}

  bool ok() const { return ok_; }

  std::optional<std::string> Text(std::string_view key) const {
    auto v = ini_.Get(name_, key);
    if (!v) return std::nullopt;
    return StripComment(*v);
  }

  void Fail(std::string_view key, std::string_view what) {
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
    out = static_cast<T>(*v);
  }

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

std::optional<std::vector<FlashIdBytes>> ParseFlashIds(std::string_view text) {
  std::vector<FlashIdBytes> out;
  for (const std::string& group : Tokens(text, "/")) {
    auto bytes = ParseHexBytes(group);
    if (!bytes || bytes->size() < 2 || bytes->size() > 5) return std::nullopt;
    FlashIdBytes id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    out.push_back(id);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool ReadDisk(const platform::IniFile& ini, const std::string& section, uint32_t number, DiskConfig& d,
              std::string* error) {
  Section s(ini, section, error);
  d.name = std::string(kDiskPrefix) + std::to_string(number);

  auto chip = s.Text("chip");
  if (!chip || chip->empty()) s.Fail("chip", "missing");
  s.Number("chip", d.chip, 0, 0xFF);
  s.Number("ces", d.ces, 1, kMaxCes);

  auto idText = s.Text("flash_id");
  if (!idText || idText->empty()) {
    s.Fail("flash_id", "missing");
  } else if (auto ids = ParseFlashIds(*idText)) {
    if (ids->size() == 1) ids->resize(d.ces, ids->front());
    if (ids->size() != d.ces) s.Fail("flash_id", "give one group of id bytes, or one per CE");
    d.flashIds = std::move(*ids);
  } else {
    s.Fail("flash_id", FormatText("expected 2 to 5 hexadecimal bytes per CE, found \"%s\"", {*idText}));
  }

  if (auto bus = s.Text("bus"); bus && !bus->empty()) {
    if (EqualsNoCase(*bus, "single")) d.bus = Bus::Single;
    else if (EqualsNoCase(*bus, "interleaved")) d.bus = Bus::Interleaved;
    else s.Fail("bus", FormatText("expected single or interleaved, found \"%s\"", {*bus}));
  }

  if (s.ok() && !d.flashIds.empty()) {
    if (auto g = GeometryFromFlashId(d.flashIds.front())) d.geometry = *g;
  }
  s.Number("blocks", d.geometry.blocks, 1, 1u << 24);
  s.Number("pages", d.geometry.pagesPerBlock, 1, 1024);
  s.Number("page_size", d.geometry.pageSize, kSectorSize, 64 * 1024);
  if (s.ok() && d.geometry.pageSize % kSectorSize != 0) s.Fail("page_size", "not a multiple of 512");
  if (s.ok() && !d.geometry.Valid()) {
    s.Fail("blocks", "the flash id is not in the table of parts: give blocks, pages and page_size");
  }
  // the vendor commands address the flash by a 32-bit sector number
  if (s.ok() && static_cast<uint64_t>(d.ces) * d.geometry.blocks * d.geometry.SectorsPerBlock() > UINT32_MAX) {
    s.Fail("blocks", "the flash is larger than a 32-bit sector address reaches");
  }

  s.Blocks("bad_blocks", d.badBlocks);
  s.Blocks("erase_fail", d.eraseFail);
  s.Blocks("program_fail", d.programFail);
  for (auto [key, list] : {std::pair{"bad_blocks", &d.badBlocks}, std::pair{"erase_fail", &d.eraseFail},
                           std::pair{"program_fail", &d.programFail}}) {
    for (const BlockRef& b : *list) {
      if (s.ok() && (b.ce >= d.ces || b.block >= d.geometry.blocks)) {
        s.Fail(key, FormatText("block %u:%u is not on the flash", {b.ce, b.block}));
      }
    }
  }
  s.Number("wear_limit", d.wearLimit, 0, UINT32_MAX);
  s.Number("bit_flips", d.bitFlips, 0, kMaxBitFlips);
  s.Number("ecc_bits", d.eccBits, 0, kMaxBitFlips);
  s.Flag("write_protect", d.writeProtect, "on", "off");
  s.String("hub_port", d.hubPort);

  const auto& values = platform::GetBuildValues();
  d.inquiryTag = values.GetString(kBuildSection, "InquiryTag", "VKDSK");
  d.inquiryVendor = values.GetString(kBuildSection, "InquiryVendor", "ZQL");
  d.inquiryProduct = values.GetString(kBuildSection, "InquiryProduct", "USB DISK");
  d.inquiryRevision = values.GetString(kBuildSection, "InquiryRevision", "1.00");
  s.String("inquiry_tag", d.inquiryTag);
  s.String("inquiry_vendor", d.inquiryVendor);
  s.String("inquiry_product", d.inquiryProduct);
  s.String("inquiry_revision", d.inquiryRevision);

  s.Number("capacity", d.capacity, 0, UINT32_MAX);
  s.Bytes("fail_command", d.failCommand);
  s.Bytes("hang_command", d.hangCommand);
  return s.ok();
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<uint8_t> out;
  for (std::string token : Tokens(text, " \t,")) {
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) token = token.substr(2);
    if (token.empty() || token.size() > 2) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v, 16);
    if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::filesystem::path FindNoCase(const std::filesystem::path& folder, std::string_view name) {
  std::error_code ec;
  auto exact = folder / std::string(name);
  if (std::filesystem::exists(exact, ec)) return exact;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), name)) return it->path();
  }
  return exact;
}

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
  if (!station.ok()) return std::nullopt;

  // [diskN] sections in the order of N, which is the order they are plugged
  std::vector<std::pair<uint32_t, std::string>> sections;
  for (const std::string& name : ini.Sections()) {
    if (name.size() <= kDiskPrefix.size() || !EqualsNoCase(std::string_view(name).substr(0, kDiskPrefix.size()), kDiskPrefix)) continue;
    auto n = ParseNumber(std::string_view(name).substr(kDiskPrefix.size()));
    bool digits = std::all_of(name.begin() + kDiskPrefix.size(), name.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits || !n || *n == 0 || *n > UINT32_MAX) continue;
    for (const auto& [m, other] : sections) {
      if (m == *n) {
        if (error) *error = FormatText("[%s] and [%s] name the same disk", {other, name});
        return std::nullopt;
      }
    }
    sections.emplace_back(static_cast<uint32_t>(*n), name);
  }
  std::sort(sections.begin(), sections.end());
  for (const auto& [number, name] : sections) {
    DiskConfig d;
    if (!ReadDisk(ini, name, number, d, error)) return std::nullopt;
    config.disks.push_back(std::move(d));
  }
  return config;
}

}  // namespace zql::flashsim
