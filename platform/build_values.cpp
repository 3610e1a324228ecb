/*
 * Looks up settings in an INI file and converts them to text, numbers or bytes. Each getter goes
 * through Find, which removes comments and quotes, so the converters see only the bare value. One
 * process-wide instance is loaded on first use under a mutex, and a reload replaces it. A file
 * that can't be loaded gives an empty set, so callers then get their fallbacks.
 */
#include "platform/build_values.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include "platform/source_tree.h"

namespace zql::platform {

namespace {
std::string StripComment(std::string v) {
  size_t semi = v.find(';');
  if (semi != std::string::npos) v = v.substr(0, semi);
  return Trim(v);
}
}  // namespace

std::optional<std::string> BuildValues::Find(std::string_view section, std::string_view key) const {
  auto v = ini_.Get(section, key);
  if (!v) return std::nullopt;
  std::string s = StripComment(*v);
  // Quotes come off after trimming, so blanks inside them survive. The size test keeps a lone
  // quote from counting as both ends.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

std::string BuildValues::GetString(std::string_view section, std::string_view key, std::string_view fallback) const {
  auto v = Find(section, key);
  return v ? *v : std::string(fallback);
}

uint32_t BuildValues::GetNumber(std::string_view section, std::string_view key, uint32_t fallback) const {
  auto v = Find(section, key);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  // Base 0 lets the prefix decide: 0x10 gives 16, 10 gives 10 and 010 is octal 8.
  unsigned long n = std::strtoul(v->c_str(), &end, 0);
  // No digit was consumed, so the text is not a number at all.
  if (end == v->c_str()) return fallback;
  return static_cast<uint32_t>(n);
}

std::vector<uint8_t> BuildValues::GetBytes(std::string_view section, std::string_view key) const {
  std::vector<uint8_t> out;
  auto v = Find(section, key);
  if (!v) return out;
  std::string token;
  auto flush = [&] {
    // Skipping empty tokens means that a comma followed by a blank adds no zero byte.
    if (!token.empty()) out.push_back(static_cast<uint8_t>(std::strtoul(token.c_str(), nullptr, 16)));
    token.clear();
  };
  for (char c : *v) {
    if (c == ' ' || c == ',' || c == '\t') flush();
    else token += c;
  }
  // The last byte has no separator after it to trigger the flush.
  flush();
  return out;
}

std::filesystem::path BuildValuesPath() {
  // An empty variable counts as unset; a set one is taken without checking that the file exists.
  if (const char* env = std::getenv("ZQL_BUILD_VALUES"); env && *env) return env;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto dir = exe.parent_path();
    for (auto candidate : {dir / "build-values.ini", dir / ".." / "config" / "build-values.ini",
                           dir / ".." / "share" / "zql" / "build-values.ini"}) {
      if (std::filesystem::exists(candidate, ec)) return candidate;
    }
  }
  return SourceTreeDir() / "config" / "build-values.ini";
}

namespace {
std::mutex g_valuesMu;
std::shared_ptr<BuildValues> g_values;
std::vector<std::shared_ptr<BuildValues>> g_valuesRetired;
}  // namespace

const BuildValues& GetBuildValues() {
  std::lock_guard lock(g_valuesMu);
  if (!g_values) {
    auto ini = IniFile::Load(BuildValuesPath());
    g_values = std::make_shared<BuildValues>(ini ? std::move(*ini) : IniFile{});
  }
  return *g_values;
}

void ReloadBuildValues(const std::filesystem::path& path) {
  std::lock_guard lock(g_valuesMu);
  // References handed out by GetBuildValues must outlive the reload, so the old object is kept.
  if (g_values) g_valuesRetired.push_back(g_values);
  auto ini = IniFile::Load(path.empty() ? BuildValuesPath() : path);
  g_values = std::make_shared<BuildValues>(ini ? std::move(*ini) : IniFile{});
}

}  // namespace zql::platform
