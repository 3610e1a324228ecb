/*
 * Reads and writes single keys of INI files. Find does the look-up and strips the quotes,
 * GetString and GetInt put defaults on top of it, and the free functions open the file again at
 * each call, so a Profile serves better for many keys.
 */
#include "platform/profile.h"

#include <cctype>

#include "platform/paths.h"

namespace zql::platform {

int32_t ParseProfileInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Unsigned, so that too many digits wrap instead of overflowing: "4294967295" ends as -1.
  uint32_t value = 0;
  // The sign is already behind i, so "-0x10" gives -16. "0x" with nothing after it comes here too
  // and gives 0.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    for (i += 2; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      value = value * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
  } else {
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

std::optional<Profile> Profile::Open(const std::filesystem::path& path) {
  auto ini = IniFile::Load(FindFileNoCase(path));
  if (!ini) return std::nullopt;
  return Profile(std::move(*ini));
}

std::optional<std::string> Profile::Find(std::string_view section, std::string_view key) const {
  auto v = ini_.Get(section, key);
  if (!v) return std::nullopt;
  // The length test keeps a lone quote from counting as both ends. A value of two quotes becomes
  // empty but present: GetString returns it empty, GetInt takes the fallback.
  if (v->size() >= 2 && v->front() == '"' && v->back() == '"') return v->substr(1, v->size() - 2);
  return v;
}

std::string Profile::GetString(std::string_view section, std::string_view key, std::string_view fallback,
                               size_t maxChars) const {
  auto v = Find(section, key);
  std::string out = v ? std::move(*v) : std::string(fallback);
  // The limit cuts the fallback as well as a value found.
  if (out.size() > maxChars) out.resize(maxChars);
  return out;
}

int32_t Profile::GetInt(std::string_view section, std::string_view key, int32_t fallback) const {
  auto v = Find(section, key);
  if (!v || v->empty()) return fallback;
  return ParseProfileInteger(*v);
}

std::string ReadProfileString(std::string_view section, std::string_view key, std::string_view fallback,
                              size_t maxChars, const std::filesystem::path& path) {
  auto p = Profile::Open(path);
  // The empty Profile finds no key, so the fallback still goes through the length limit.
  return p ? p->GetString(section, key, fallback, maxChars) : Profile().GetString(section, key, fallback, maxChars);
}

int32_t ReadProfileInt(std::string_view section, std::string_view key, int32_t fallback,
                       const std::filesystem::path& path) {
  auto p = Profile::Open(path);
  return p ? p->GetInt(section, key, fallback) : fallback;
}

bool WriteProfileString(std::string_view section, std::string_view key, std::string_view value,
                        const std::filesystem::path& path) {
  auto file = FindFileNoCase(path);
  std::error_code ec;
  IniFile ini;
  if (std::filesystem::exists(file, ec)) {
    auto loaded = IniFile::Load(file);
    // A file that exists but does not load stops the write; going on with an empty ini would
    // replace its content with this one key.
    if (!loaded) return false;
    ini = std::move(*loaded);
  }
  return ini.Set(section, key, value) && ini.Save(file);
}

}  // namespace zql::platform
