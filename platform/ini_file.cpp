/*
 * Parses INI text into a list of lines, answers lookups by scanning it, and writes it back. Parse
 * stores the original text of a line beside its decoded section, key and value; lookups use the
 * decoded parts and Serialize uses the text, so an edit must update both. Key lines carry their
 * section's name, which lets Get and Keys match them without finding the header first. Load feeds
 * Parse, and Save hands Serialize's output to ReplaceFile.
 */
#include "platform/ini_file.h"

#include "platform/file_replace.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace zql::platform {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Text made of blanks alone gives an empty string, as `b` then reaches `e` and the second loop
// does not run.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

namespace {
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

// Lines that are neither header nor key, such as comments and blank lines, are stored too, so that
// they survive a rewrite. Keys before the first header belong to the section with the empty name.
IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  // Left in place, the mark would make the first section header "\xEF\xBB\xBF[OEM]", which
  // is no header: the first section's keys would then read as absent.
  if (text.starts_with(kUtf8ByteOrderMark)) {
    text.remove_prefix(kUtf8ByteOrderMark.size());
    ini.byteOrderMark_ = true;
  }
  std::string current;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A line end that closes the text adds no empty line, since `pos` then equals the size and the
    // loop stops.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line;
    line.text = std::string(raw);
    std::string t = Trim(raw);
    if (!t.empty() && t.front() == '[') {
      size_t close = t.find(']');
      // A line that starts with "[" but has no "]" is kept as plain text: it opens no section and
      // is not read as a key, even with an "=" in it.
      if (close != std::string::npos) {
        line.isSection = true;
        line.section = Trim(std::string_view(t).substr(1, close - 1));
        current = line.section;
      }
    } else if (!t.empty() && t.front() != ';') {
      size_t eq = t.find('=');
      // The first "=" divides the line, so "a = b=c" gives key "a" and value "b=c".
      if (eq != std::string::npos) {
        line.isKey = true;
        line.key = Trim(std::string_view(t).substr(0, eq));
        line.value = Trim(std::string_view(t).substr(eq + 1));
      }
    }
    line.section = line.isSection ? line.section : current;
    ini.lines_.push_back(std::move(line));
  }
  return ini;
}

std::optional<IniFile> IniFile::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file inserts no characters, which sets the fail bit of `ss` but leaves its text
  // empty; the result is a document without lines, not nullopt.
  ss << in.rdbuf();
  return Parse(ss.str());
}

size_t IniFile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].isSection && EqualsNoCase(lines_[i].section, section)) return i;
  }
  return std::string::npos;
}

bool IniFile::HasSection(std::string_view section) const { return FindSection(section) != std::string::npos; }

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  // The first match in file order wins. When a section header occurs twice, the keys under both
  // count as one section.
  for (const auto& l : lines_) {
    if (l.isKey && EqualsNoCase(l.section, section) && EqualsNoCase(l.key, key)) return l.value;
  }
  return std::nullopt;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (!l.isSection) continue;
    bool seen = false;
    // A repeated header is listed once, in the spelling of its first occurrence.
    for (const auto& s : out) seen = seen || EqualsNoCase(s, l.section);
    if (!seen) out.push_back(l.section);
  }
  return out;
}

std::vector<std::string> IniFile::Keys(std::string_view section) const {
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    // Unlike section names, a repeated key is listed as often as it occurs, though Get returns the
    // value of the first.
    if (l.isKey && EqualsNoCase(l.section, section)) out.push_back(l.key);
  }
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != '\r' && ch != '\n' && ch != '\0') out += ch;
  }
  return out;
}

namespace {
// A name that the parser would read back as the same section or key, and nothing more.
bool StructureSafe(std::string_view name, std::string_view refused) {
  // Parse trims names, so one with blanks at either end would be read back as a different name and
  // a later lookup with the original would miss it.
  if (Trim(name).empty() || Trim(name).size() != name.size()) return false;
  return name.find_first_of(refused) == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
}  // namespace

bool IniFile::Set(std::string_view section, std::string_view rawKey, std::string_view rawValue) {
  // Both names are checked before any line is touched, so a refusal leaves no half-made section.
  // The value is not refused but stripped by OneLine.
  if (!StructureSafe(section, "[]\r\n") || !StructureSafe(rawKey, "[]=\r\n")) return false;
  const std::string keyText(rawKey);
  const std::string valueText = OneLine(rawValue);
  const std::string_view key = keyText;
  const std::string_view value = valueText;
  for (auto& l : lines_) {
    if (l.isKey && EqualsNoCase(l.section, section) && EqualsNoCase(l.key, key)) {
      l.value = std::string(value);
      // The key keeps the spelling it has in the file, while blanks around "=" are lost: "Port =
      // 1" set to 2 becomes "Port=2".
      l.text = l.key + "=" + l.value;
      return true;
    }
  }
  Line kv;
  kv.isKey = true;
  kv.key = std::string(key);
  kv.value = std::string(value);
  kv.text = kv.key + "=" + kv.value;
  // With a repeated header, a new key goes under the first one.
  size_t header = FindSection(section);
  if (header == std::string::npos) {
    Line h;
    h.isSection = true;
    h.section = std::string(section);
    h.text = "[" + h.section + "]";
    kv.section = h.section;
    lines_.push_back(std::move(h));
    lines_.push_back(std::move(kv));
    return true;
  }
  kv.section = lines_[header].section;
  // after the last key of the section, so that trailing blank lines and comments stay below it
  size_t insertAt = header + 1;
  // With the header at 3, keys at 4 and 5 and a blank line at 6, `insertAt` ends as 6 and the new
  // key lands above the blank line. A section without keys gets it directly below its header.
  for (size_t i = header + 1; i < lines_.size() && !lines_[i].isSection; ++i) {
    if (lines_[i].isKey) insertAt = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(kv));
  return true;
}

// Removes the first match only; a later duplicate of the key then becomes the one Get returns. The
// section header stays even when no key is left below it.
bool IniFile::RemoveKey(std::string_view section, std::string_view key) {
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    if (it->isKey && EqualsNoCase(it->section, section) && EqualsNoCase(it->key, key)) {
      lines_.erase(it);
      return true;
    }
  }
  return false;
}

// A file read with LF ends comes out with CRLF, and the last line gets an end even if it had none.
std::string IniFile::Serialize() const {
  std::string out(byteOrderMark_ ? kUtf8ByteOrderMark : std::string_view());
  for (const auto& l : lines_) {
    out += l.text;
    out += "\r\n";
  }
  return out;
}

bool IniFile::Save(const std::filesystem::path& path, bool ownerOnly) const {
  return ReplaceFile(path, Serialize(), ownerOnly);
}

}  // namespace zql::platform
