// A fault on the way from the host to the cells: the station changes chosen pages a program
// writes through the flash commands before they are programmed, so that a test can hand the
// firmware a system area with one known flaw while the program that wrote it stays as it is.
//
// A rule names the pages it takes by bytes they carry (their spare tag, a table's first entry)
// and what it does to them: bytes changed by XOR, bytes set, bytes copied within the page, or the
// page dropped so that it stays erased while the command reports success.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zql::flashsim {

// A place in a page as the flash holds it: a data byte, or a spare byte counted from the spare's
// start (its place in the page depends on the page size).
struct PagePlace {
  bool spare = false;
  uint32_t offset = 0;
  bool operator==(const PagePlace&) const = default;
};

struct WriteDamageEdit {
  enum class Kind { Xor, Set, Copy, Drop };
  Kind kind = Kind::Xor;
  PagePlace at;                // Xor, Set: the first byte; Copy: the destination
  std::vector<uint8_t> bytes;  // Xor, Set
  PagePlace from;              // Copy: the source
  uint32_t length = 0;         // Copy
  bool operator==(const WriteDamageEdit&) const = default;
};

struct WriteDamageRule {
  struct Match {
    PagePlace at;
    std::vector<uint8_t> bytes;
    bool operator==(const Match&) const = default;
  };
  std::vector<Match> matches;  // all must hold; none: every page
  uint32_t skip = 0;           // matching pages let through before the first damaged one
  uint32_t count = 1;          // pages damaged after those; 0: every later matching page
  // The program's own reads through the flash commands show a damaged page as it was sent, so
  // that its check of what it wrote passes and only the firmware, reading the cells, meets the
  // damage.
  bool hide = false;
  std::vector<WriteDamageEdit> edits;
  bool operator==(const WriteDamageRule&) const = default;
};

// The station key's text: rules separated by '|', each a list of items separated by ','. Items:
// "match P HEX…", "skip N", "count N", "xor P HEX…", "set P HEX…", "copy P P N", "drop", "hide"; P is a
// data offset ("12") or a spare offset ("s18"). Nullopt with `error` set when it cannot be read.
std::optional<std::vector<WriteDamageRule>> ParseWriteDamage(std::string_view text, std::string* error);

// The rules of one disk with what they have seen so far.
class WriteDamage {
 public:
  WriteDamage() = default;
  explicit WriteDamage(std::vector<WriteDamageRule> rules) : rules_(std::move(rules)), seen_(rules_.size(), 0) {}

  bool Empty() const { return rules_.empty(); }
  // Applies the rules to a page about to be programmed at `where` (`page`: data, then spare,
  // `pageSize` data bytes). False when the page is to be dropped. `what` gets a line for the
  // trace when a rule changed the page.
  bool Apply(std::span<uint8_t> page, uint32_t pageSize, uint64_t where, std::string* what);
  // A page read at `where` through a flash command: where a hiding rule damaged it and the cells
  // still hold what that left, it reads as the program sent it.
  void Reveal(uint64_t where, std::span<uint8_t> page) const;

 private:
  struct Hidden {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> damaged;  // what the cells hold after the program
  };
  std::vector<WriteDamageRule> rules_;
  std::vector<uint32_t> seen_;
  std::map<uint64_t, Hidden> hidden_;
};

}  // namespace zql::flashsim
