/*
 * Reads setup-file values on top of IniFile, which finds the line and hands back its raw value.
 * FindLine passes that value to SplitInfFields, and the two field getters pick one entry from the
 * result by an index that starts at 1. The value is split again on each lookup, so nothing is
 * cached here.
 */
#include "platform/inf_file.h"

#include "platform/paths.h"
#include "platform/profile.h"

namespace zql::platform {

// One pass with a quote flag: ` "a, b" , c d ;x` gives "a, b" and "c d". Blanks after text are
// appended for the moment, and cutting the field to `keep` drops them if no more text follows.
std::vector<std::string> SplitInfFields(std::string_view value) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  // Blanks outside quotes are dropped at both ends of a field, kept between its words.
  size_t keep = 0;  // length of `field` up to its last character that must stay
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
      keep = field.size();
      continue;
    }
    if (!quoted && c == ';') break;
    if (!quoted && c == ',') {
      field.resize(keep);
      fields.push_back(std::move(field));
      field.clear();
      keep = 0;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t') && field.empty()) continue;
    field += c;
    if (quoted || (c != ' ' && c != '\t')) keep = field.size();
  }
  field.resize(keep);
  // The last field is pushed even when empty, so an empty value gives one empty field and "a,"
  // gives two.
  fields.push_back(std::move(field));
  return fields;
}

std::optional<InfFile> InfFile::Open(const std::filesystem::path& path) {
  auto ini = IniFile::Load(FindFileNoCase(path));
  if (!ini) return std::nullopt;
  return InfFile(std::move(*ini));
}

bool InfFile::HasKey(std::string_view section, std::string_view key) const {
  return ini_.Get(section, key).has_value();
}

std::optional<std::vector<std::string>> InfFile::FindLine(std::string_view section, std::string_view key) const {
  auto v = ini_.Get(section, key);
  if (!v) return std::nullopt;
  return SplitInfFields(*v);
}

std::optional<int32_t> InfFile::GetIntField(std::string_view section, std::string_view key, size_t index) const {
  auto line = FindLine(section, key);
  // Index 0 is refused before the subtraction below, which would otherwise wrap around.
  if (!line || index == 0 || index > line->size()) return std::nullopt;
  return ParseProfileInteger((*line)[index - 1]);
}

std::optional<std::string> InfFile::GetStringField(std::string_view section, std::string_view key, size_t index,
                                                   size_t maxChars) const {
  auto line = FindLine(section, key);
  if (!line || index == 0 || index > line->size()) return std::nullopt;
  std::string s = std::move((*line)[index - 1]);
  if (s.size() > maxChars) s.resize(maxChars);
  return s;
}

}  // namespace zql::platform
