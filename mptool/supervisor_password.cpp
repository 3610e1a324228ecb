/*
 * Checks a typed password against the one configured in an INI file, and stores a new one as a
 * salted hash. Loading prefers the hash key, then the older scrambled key, then the build's
 * default password. Each source ends in one object that holds a digest or a hash, which Matches
 * compares with the typed text and Admit turns into a verdict. Storing writes only the hash form,
 * so a file moves off the scrambled form at its first password change.
 */
#include "mptool/supervisor_password.h"

#include <charconv>
#include <system_error>

#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHashScheme = "PBKDF2-SHA256";
constexpr char kHashSeparator = ':';
constexpr uint8_t kEndMarker = 0;

// Positions past the end of the key count as 0, so there the shift depends on position and offset
// alone.
uint32_t KeyChar(const SupervisorKeys& keys, size_t position) {
  return position < keys.packageKey.size() ? static_cast<uint8_t>(keys.packageKey[position]) : 0;
}

// The shift at a position, reduced into the range.
uint32_t Shift(const SupervisorKeys& keys, size_t position) {
  return (KeyChar(keys, position) + static_cast<uint32_t>(position) + keys.offset) % keys.range;
}

// One code is taken by the end marker, so a range below 2 would leave none for characters. The
// upper bound keeps stored characters below 0x7F, and a nonzero range keeps the modulo in Shift
// defined.
bool UsableKeys(const SupervisorKeys& keys) { return keys.range >= 2 && keys.first + keys.range <= 0x7F; }

std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += FormatText("%02x", {b});
  return out;
}

std::optional<std::vector<uint8_t>> FromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    uint8_t b = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // The end check refuses a pair that is only half hex: "1g" parses as 1 but stops one character
    // early.
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// Keeps empty parts, so "a::b" gives three. The parts are views into the text, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

SupervisorKeys ReadSupervisorKeys(const platform::BuildValues& values) {
  SupervisorKeys keys;
  keys.defaultPassword = values.GetString(kSettingSelectionSection, "SupervisorPassword");
  keys.packageKey = values.GetString(kSettingSelectionSection, "PackageKey");
  keys.first = values.GetNumber(kSettingSelectionSection, "SupervisorKeyFirst", keys.first);
  keys.range = values.GetNumber(kSettingSelectionSection, "SupervisorKeyRange", keys.range);
  keys.offset = values.GetNumber(kSettingSelectionSection, "SupervisorKeyOffset", keys.offset);
  return keys;
}

SupervisorKeys GetSupervisorKeys() { return ReadSupervisorKeys(platform::GetBuildValues()); }

// ---- The older scrambled form ----

std::optional<std::string> EncodeScrambledPassword(std::string_view password, const SupervisorKeys& keys) {
  if (!UsableKeys(keys) || password.size() > kSupervisorPasswordMax) return std::nullopt;
  std::vector<uint32_t> codes;
  for (char ch : password) {
    uint32_t c = static_cast<uint8_t>(ch);
    // The last character of the range would share its code with the end marker.
    if (c < keys.first || c >= keys.first + keys.range - 1) return std::nullopt;
    // Codes start at 1 because 0 is the end marker. With first 32, range 95 and a shift of 10, 'A'
    // (65) gets code 34 and is stored as 32 + 44 = 76, 'L'.
    codes.push_back(c - keys.first + 1);
  }
  codes.push_back(kEndMarker);
  std::string stored(kScrambledPasswordSize, '\0');
  for (size_t i = 0; i < kScrambledPasswordSize; ++i) {
    // The password and its marker repeat until the field is full: "ab" runs a, b, 0, a, b, 0.
    // Decoding needs only the first round.
    uint32_t code = codes[i % codes.size()];
    stored[i] = static_cast<char>(keys.first + (code + Shift(keys, i)) % keys.range);
  }
  return stored;
}

std::optional<std::string> DecodeScrambledPassword(std::string_view stored, const SupervisorKeys& keys) {
  if (!UsableKeys(keys) || stored.size() != kScrambledPasswordSize) return std::nullopt;
  std::string password;
  bool ended = false;
  for (size_t i = 0; i < stored.size(); ++i) {
    uint32_t c = static_cast<uint8_t>(stored[i]);
    if (c < keys.first || c >= keys.first + keys.range) return std::nullopt;
    // Adding the range first keeps the unsigned subtraction from wrapping. For 'L' above: (44 + 95
    // - 10) % 95 = 34, which gives back 'A'.
    uint32_t code = (c - keys.first + keys.range - Shift(keys, i)) % keys.range;
    // The loop goes on after the marker, so a character out of range anywhere in the field still
    // rejects the whole text.
    if (code == kEndMarker) ended = true;
    if (!ended) password += static_cast<char>(keys.first + code - 1);
  }
  return password;
}

// ---- The hash form ----

std::string FormatPasswordHash(const PasswordHash& hash) {
  // The colons must agree with kHashSeparator, at which ParsePasswordHash splits; hex digits never
  // contain one.
  return FormatText("%s:%u:%s:%s", {kHashScheme, hash.iterations, Hex(hash.salt), Hex(hash.derived)});
}

std::optional<PasswordHash> ParsePasswordHash(std::string_view text) {
  auto parts = Split(text, kHashSeparator);
  if (parts.size() != 4 || parts[0] != kHashScheme) return std::nullopt;
  PasswordHash hash;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), hash.iterations);
  if (ec != std::errc() || end != parts[1].data() + parts[1].size()) return std::nullopt;
  // The upper limit bounds the time of a check, since Matches repeats the derivation with this
  // count.
  if (hash.iterations == 0 || hash.iterations > kPasswordHashMaxIterations) return std::nullopt;
  auto salt = FromHex(parts[2]);
  auto derived = FromHex(parts[3]);
  if (!salt || salt->empty() || !derived || derived->size() != kPasswordHashSize) return std::nullopt;
  hash.salt = std::move(*salt);
  hash.derived = std::move(*derived);
  return hash;
}

// The same password, salt and count give the same bytes, which is what lets Matches check by
// deriving again.
PasswordHash HashPassword(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations) {
  PasswordHash hash;
  hash.iterations = iterations;
  hash.salt.assign(salt.begin(), salt.end());
  hash.derived = platform::Pbkdf2HmacSha256(platform::AsBytes(password), salt, iterations, kPasswordHashSize);
  return hash;
}

// ---- The check ----

SupervisorPassword SupervisorPassword::FromText(std::string_view password) {
  SupervisorPassword p;
  p.form_ = Form::Digest;
  // Only a digest is kept, so that the comparison's time says nothing about the password's length.
  p.digest_ = platform::Sha256::Of(password);
  p.empty_ = password.empty();
  return p;
}

SupervisorPassword SupervisorPassword::FromHash(const PasswordHash& hash) {
  SupervisorPassword p;
  p.form_ = Form::Hash;
  p.hash_ = hash;
  // A hash does not show whether its password is empty, so the empty text is tried once, at the
  // cost of a full derivation. Matches reads form_ and hash_, so both must be set before this.
  p.empty_ = p.Matches("");
  return p;
}

SupervisorPassword SupervisorPassword::Load(const fs::path& configFile, const SupervisorKeys& keys) {
  platform::IniFile ini;
  if (auto loaded = platform::IniFile::Load(platform::FindFileNoCase(configFile))) ini = std::move(*loaded);
  if (auto stored = ini.Get(kSupervisorSection, kPasswordHashKey)) {
    auto hash = ParsePasswordHash(*stored);
    // A hash line that does not parse ends the search here; neither the scrambled key nor the
    // default password is tried in its place.
    return hash ? FromHash(*hash) : SupervisorPassword{};
  }
  auto stored = ini.Get(kSupervisorSection, kScrambledPasswordKey);
  // A stored text equal to the default password is taken as it stands, so this comparison has to
  // come before the decoding.
  if (!stored || *stored == keys.defaultPassword) return FromText(keys.defaultPassword);
  auto decoded = DecodeScrambledPassword(*stored, keys);
  return decoded ? FromText(*decoded) : SupervisorPassword{};
}

bool SupervisorPassword::Matches(std::string_view typed) const {
  // A password is a text. HMAC pads its key with zeros, so "pw" and "pw\0" would hash alike.
  if (typed.find('\0') != std::string_view::npos) return false;
  switch (form_) {
    case Form::Digest: {
      platform::Sha256Digest d = platform::Sha256::Of(typed);
      return platform::ConstantTimeEqual(d, digest_);
    }
    case Form::Hash: {
      PasswordHash typedHash = HashPassword(typed, hash_.salt, hash_.iterations);
      return platform::ConstantTimeEqual(typedHash.derived, hash_.derived);
    }
    case Form::Unreadable:
      break;
  }
  return false;
}

// An empty password grants admission without calling ask. Otherwise ask runs once, and its nullopt
// is reported as Cancelled, apart from a wrong password.
Admission SupervisorPassword::Admit(const std::function<std::optional<std::string>()>& ask) const {
  if (empty_) return Admission::Granted;
  auto typed = ask();
  if (!typed) return Admission::Cancelled;
  return Matches(*typed) ? Admission::Granted : Admission::Wrong;
}

SupervisorPassword LoadSupervisorPassword(const fs::path& configFile) {
  return SupervisorPassword::Load(configFile, GetSupervisorKeys());
}

// The count must lie between 1 and kPasswordHashMaxIterations, or ParsePasswordHash will refuse
// the stored line. A NUL is refused because Matches never accepts one.
bool StoreSupervisorPassword(const fs::path& configFile, std::string_view password, uint32_t iterations) {
  if (password.find('\0') != std::string_view::npos) return false;
  fs::path file = platform::FindFileNoCase(configFile);
  platform::IniFile ini;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto loaded = platform::IniFile::Load(file);
    // Saving after a failed load would write a file with the password alone and lose its other
    // keys. A file that does not exist yet simply starts empty.
    if (!loaded) return false;
    ini = std::move(*loaded);
  }
  std::vector<uint8_t> salt(kPasswordSaltSize);
  // A fresh salt for each change makes the stored line differ even when the same password is set
  // again.
  platform::GetRandom().FillSecure(salt);
  ini.Set(kSupervisorSection, kPasswordHashKey, FormatPasswordHash(HashPassword(password, salt, iterations)));
  // The scrambled form can be turned back into the password; it must not outlive the change.
  ini.RemoveKey(kSupervisorSection, kScrambledPasswordKey);
  return ini.Save(file);
}

}  // namespace zql::mptool
