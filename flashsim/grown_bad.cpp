/*
 * Turns the retired-block text into block references and appends to it. Loading reads the whole
 * file and hands it to the parser, which keeps the first mention of a block and the order of the
 * lines. Appending never looks at what is there, so a block written twice is merged only when the
 * file is next loaded.
 */
#include "flashsim/grown_bad.h"

#include <fstream>
#include <iterator>
#include <string>

#include "flashsim/file_io.h"
#include "platform/text_format.h"

namespace zql::flashsim {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<BlockRef> ParseGrownBad(std::string_view text, uint32_t ces, uint32_t blocksPerCe) {
  std::vector<BlockRef> blocks;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes all that is left, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    line = TrimBlanks(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto ce = ParseNumber(TrimBlanks(line.substr(0, colon)));
    const auto block = ParseNumber(TrimBlanks(line.substr(colon + 1)));
    // Tested before the casts below, so a number is judged by its full value, not by its low 32
    // bits.
    if (!ce || !block || *ce >= ces || *block >= blocksPerCe) continue;
    const BlockRef ref{static_cast<uint32_t>(*ce), static_cast<uint32_t>(*block)};
    bool known = false;
    for (const BlockRef& b : blocks) known = known || b == ref;
    if (!known) blocks.push_back(ref);
  }
  return blocks;
}

std::vector<BlockRef> LoadGrownBad(const std::filesystem::path& file, uint32_t ces, uint32_t blocksPerCe) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseGrownBad(text, ces, blocksPerCe);
}

bool AppendGrownBad(const std::filesystem::path& file, BlockRef block) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << FormatText("%u:%u\r\n", {block.ce, block.block});
  // Flushed first, so that a failed write shows in the stream's state returned below.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace zql::flashsim
