/*
 * Changes or drops flash pages on their way to the cells by rules written as text, and can hide
 * this from a later read. ParseWriteDamage cuts the text into rules and items, and one unreadable
 * item refuses the whole text. Apply runs each page through the rules in order, counts matches per
 * rule in seen_, and keeps a hidden page's sent and damaged bytes in hidden_ under `where`. Reveal
 * looks them up by the same `where`, so both calls must number pages alike.
 */
#include "flashsim/write_damage.h"

#include <algorithm>
#include <charconv>

#include "flashsim/station_config.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

constexpr char kRuleSeparator = '|';
constexpr char kItemSeparator = ',';
constexpr char kSparePrefix = 's';
// No page of any part the station knows is larger; a place beyond it is a typing error.
constexpr uint32_t kLargestPlace = 1u << 16;

// Empty pieces are kept, the one after a trailing separator included, so that ParseItem can refuse
// them. The pieces are views into the text and live no longer than it does.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The whole word must be digits: from_chars takes no sign for an unsigned value, reports overflow,
// and stops early on "12x", which the comparison with end catches.
std::optional<uint32_t> Number(std::string_view word) {
  uint32_t v = 0;
  const char* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, v);
  if (ec != std::errc() || ptr != end || word.empty()) return std::nullopt;
  return v;
}

// "s14" is offset 14 of the spare area, "14" the same offset in the data; a lone "s" leaves no
// number and fails.
std::optional<PagePlace> Place(std::string_view word) {
  PagePlace p;
  if (!word.empty() && (word.front() == kSparePrefix || word.front() == 'S')) {
    p.spare = true;
    word.remove_prefix(1);
  }
  auto n = Number(word);
  if (!n || *n >= kLargestPlace) return std::nullopt;
  p.offset = *n;
  return p;
}

std::optional<std::vector<uint8_t>> HexWords(std::span<const std::string_view> words) {
  std::string joined;
  for (std::string_view w : words) joined += std::string(w) + " ";
  auto bytes = ParseHexBytes(joined);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Adds one item to the rule. Repeated matches and edits pile up in the order written, while a
// second skip or count replaces the first.
bool ParseItem(std::string_view item, WriteDamageRule& rule) {
  const std::vector<std::string_view> w = Words(item);
  if (w.empty()) return false;
  const std::string_view verb = w[0];
  const auto args = std::span<const std::string_view>(w).subspan(1);
  if (verb == "match" || verb == "xor" || verb == "set") {
    if (args.size() < 2) return false;
    auto at = Place(args[0]);
    auto bytes = HexWords(args.subspan(1));
    if (!at || !bytes) return false;
    if (verb == "match") {
      rule.matches.push_back({*at, std::move(*bytes)});
    } else {
      WriteDamageEdit e;
      e.kind = verb == "xor" ? WriteDamageEdit::Kind::Xor : WriteDamageEdit::Kind::Set;
      e.at = *at;
      e.bytes = std::move(*bytes);
      rule.edits.push_back(std::move(e));
    }
    return true;
  }
  if (verb == "copy") {
    if (args.size() != 3) return false;
    auto from = Place(args[0]);
    auto to = Place(args[1]);
    auto length = Number(args[2]);
    if (!from || !to || !length || *length == 0 || *length >= kLargestPlace) return false;
    WriteDamageEdit e;
    e.kind = WriteDamageEdit::Kind::Copy;
    e.from = *from;
    e.at = *to;
    e.length = *length;
    rule.edits.push_back(std::move(e));
    return true;
  }
  if (verb == "skip" || verb == "count") {
    auto n = args.size() == 1 ? Number(args[0]) : std::nullopt;
    if (!n) return false;
    (verb == "skip" ? rule.skip : rule.count) = *n;
    return true;
  }
  if (verb == "hide" && args.empty()) {
    rule.hide = true;
    return true;
  }
  if (verb == "drop" && args.empty()) {
    WriteDamageEdit e;
    e.kind = WriteDamageEdit::Kind::Drop;
    rule.edits.push_back(std::move(e));
    return true;
  }
  return false;
}

// The byte index of a place in a page of `pageSize` data bytes, or nullopt beyond the page.
std::optional<size_t> Index(const PagePlace& p, uint32_t length, size_t pageBytes, uint32_t pageSize) {
  // The spare area follows the data, so s14 with 2048 data bytes is index 2062. The sum is made in
  // 64 bits and cannot wrap, and the whole length must fit, not just its first byte.
  const uint64_t at = (p.spare ? uint64_t{pageSize} : 0) + p.offset;
  if (at + length > pageBytes) return std::nullopt;
  return static_cast<size_t>(at);
}

// A rule without matches takes every page, as all_of is true for an empty list. A match that
// reaches past the page's end fails.
bool Matches(const WriteDamageRule& rule, std::span<const uint8_t> page, uint32_t pageSize) {
  return std::all_of(rule.matches.begin(), rule.matches.end(), [&](const WriteDamageRule::Match& m) {
    auto at = Index(m.at, static_cast<uint32_t>(m.bytes.size()), page.size(), pageSize);
    return at && std::equal(m.bytes.begin(), m.bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(*at));
  });
}

}  // namespace

std::optional<std::vector<WriteDamageRule>> ParseWriteDamage(std::string_view text, std::string* error) {
  std::vector<WriteDamageRule> rules;
  for (std::string_view ruleText : Split(text, kRuleSeparator)) {
    WriteDamageRule rule;
    for (std::string_view item : Split(ruleText, kItemSeparator)) {
      if (!ParseItem(item, rule)) {
        if (error) *error = FormatText("cannot read \"%s\"", {std::string(item)});
        return std::nullopt;
      }
    }
    // Only edits count as a change: a rule of match, skip, count or hide alone is refused.
    if (rule.edits.empty()) {
      if (error) *error = FormatText("the rule \"%s\" changes nothing", {std::string(ruleText)});
      return std::nullopt;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool WriteDamage::Apply(std::span<uint8_t> page, uint32_t pageSize, uint64_t where, std::string* what) {
  bool keep = true;
  bool hide = false;
  // The edits work in place, so the bytes as sent are saved first for hidden_.
  const std::vector<uint8_t> sent(page.begin(), page.end());
  for (size_t r = 0; r < rules_.size(); ++r) {
    const WriteDamageRule& rule = rules_[r];
    // A later rule sees the page as earlier rules left it, and only matching pages advance its
    // count.
    if (!Matches(rule, page, pageSize)) continue;
    const uint32_t n = seen_[r]++;
    // With skip 2 and count 3 the matches numbered 2, 3 and 4 are taken, and at 5 the difference 3
    // reaches the count. A count of 0 sets no end.
    if (n < rule.skip || (rule.count != 0 && n - rule.skip >= rule.count)) continue;
    for (const WriteDamageEdit& e : rule.edits) {
      switch (e.kind) {
        case WriteDamageEdit::Kind::Drop:
          // The remaining edits and rules still run, but nothing sets keep back to true.
          keep = false;
          break;
        case WriteDamageEdit::Kind::Xor:
        case WriteDamageEdit::Kind::Set:
          if (auto at = Index(e.at, static_cast<uint32_t>(e.bytes.size()), page.size(), pageSize)) {
            for (size_t i = 0; i < e.bytes.size(); ++i) {
              uint8_t& b = page[*at + i];
              b = e.kind == WriteDamageEdit::Kind::Xor ? static_cast<uint8_t>(b ^ e.bytes[i]) : e.bytes[i];
            }
          }
          break;
        case WriteDamageEdit::Kind::Copy: {
          auto from = Index(e.from, e.length, page.size(), pageSize);
          auto to = Index(e.at, e.length, page.size(), pageSize);
          if (from && to) {
            // Source and target may overlap, so the bytes go through a buffer.
            std::vector<uint8_t> bytes(page.begin() + static_cast<std::ptrdiff_t>(*from),
                                       page.begin() + static_cast<std::ptrdiff_t>(*from + e.length));
            std::copy(bytes.begin(), bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(*to));
          }
          break;
        }
      }
    }
    hide = hide || rule.hide;
    // Each rule that takes the page overwrites the text, so the last one is reported, numbered
    // from 1.
    if (what) *what = FormatText("write damage: rule %u %s a page in transit", {r + 1, keep ? "changed" : "dropped"});
  }
  if (hide) {
    // a dropped page leaves the cells as they were: erased, where a program could go
    Hidden h{sent, keep ? std::vector<uint8_t>(page.begin(), page.end()) : std::vector<uint8_t>(page.size(), 0xFF)};
    hidden_[where] = std::move(h);
  }
  return keep;
}

void WriteDamage::Reveal(uint64_t where, std::span<uint8_t> page) const {
  auto it = hidden_.find(where);
  if (it == hidden_.end() || it->second.damaged.size() != page.size()) return;
  // Only a page that still reads exactly as damaged is replaced; one erased and programmed anew
  // differs and is returned as it is.
  if (std::equal(page.begin(), page.end(), it->second.damaged.begin())) {
    std::copy(it->second.sent.begin(), it->second.sent.end(), page.begin());
  }
}

}  // namespace zql::flashsim
