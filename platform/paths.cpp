#include "platform/paths.h"

#include <cctype>
#include <string>
#include <system_error>
#include <vector>

#include "platform/ini_file.h"

namespace zql::platform {

namespace fs = std::filesystem;

namespace {

// The name of the entry of `folder` equal to `name` without regard to case; `name` itself when
// it exists as written or nothing matches.
std::string MatchInFolder(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  if (fs::exists(folder / name, ec)) return name;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return name;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().string();
    if (EqualsNoCase(entry, name)) return entry;
  }
  return name;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

fs::path FindFileNoCase(const fs::path& path) {
  if (!path.has_filename()) return path;
  std::string name = path.filename().string();
  if (name == "." || name == "..") return path;
  return path.parent_path() / MatchInFolder(path.parent_path(), name);
}

std::optional<fs::path> PathInFolder(const fs::path& folder, std::string_view foreign) {
  if (foreign.empty()) return std::nullopt;
  if (IsSeparator(foreign.front())) return std::nullopt;
  if (foreign.size() >= 2 && foreign[1] == ':' && std::isalpha(static_cast<unsigned char>(foreign[0]))) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= foreign.size()) {
    size_t end = pos;
    while (end < foreign.size() && !IsSeparator(foreign[end])) ++end;
    std::string part(foreign.substr(pos, end - pos));
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    pos = end + 1;
  }
  fs::path out = folder;
  bool found = true;  // while every component so far exists, look the next one up without regard to case
  for (const auto& part : parts) {
    if (found) {
      std::string name = MatchInFolder(out, part);
      std::error_code ec;
      found = fs::exists(out / name, ec);
      out /= name;
    } else {
      out /= part;
    }
  }
  return out;
}

}  // namespace zql::platform
