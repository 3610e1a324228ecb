// The supervisor password: it unlocks the configuration dialog and the supervisor modes of the
// setting choosers. A password set on this station is kept in the configuration file as a
// salted hash; the older scrambled form and the built-in default are still accepted until a
// hash is written. Every check goes through SupervisorPassword, which compares in constant time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/build_values.h"
#include "platform/sha256.h"

namespace zql::mptool {

// What the password dialogs take.
inline constexpr size_t kSupervisorPasswordMax = 61;

inline constexpr const char* kSupervisorSection = "OPERATOR";
// The older scrambled form: read, never written.
inline constexpr const char* kScrambledPasswordKey = "User";
// The salted hash; once present the scrambled form is ignored.
inline constexpr const char* kPasswordHashKey = "UserHash";

// The section of config/build-values.ini that keeps the setting selection's keys and default
// password: the supervisor keys below, the package keys and the record key.
inline constexpr const char* kSettingSelectionSection = "SettingSelection";

// From config/build-values.ini, section [SettingSelection].
struct SupervisorKeys {
  std::string defaultPassword;  // applies while the configuration file stores no password
  std::string packageKey;       // kScrambledPasswordSize characters
  uint32_t first = 0x21;        // the scrambled characters: `range` of them from `first`
  uint32_t range = 94;
  uint32_t offset = 0;          // the fixed part of the shift
};
SupervisorKeys ReadSupervisorKeys(const platform::BuildValues& values);
SupervisorKeys GetSupervisorKeys();

// ---- The older scrambled form ----
//
// One stored character per package-key position. The plain sequence is the password, an end
// marker, the password again, and so on; the marker has code 0 and the character
// first + k - 1 has code k, so a password may use the range's characters except its last. The
// stored character is first + (code + key[i] + i + offset) mod range.
inline constexpr size_t kScrambledPasswordSize = 62;

// nullopt when the password is longer than kSupervisorPasswordMax or holds a character the form
// cannot carry.
std::optional<std::string> EncodeScrambledPassword(std::string_view password, const SupervisorKeys& keys);
// The text before the first end marker; nullopt unless `stored` is kScrambledPasswordSize
// characters of the range.
std::optional<std::string> DecodeScrambledPassword(std::string_view stored, const SupervisorKeys& keys);

// ---- The hash form ----
//
// PBKDF2-HMAC-SHA-256 of the password's bytes, stored as
// "PBKDF2-SHA256:<iterations>:<salt, hex>:<derived key, hex>".
inline constexpr uint32_t kPasswordHashIterations = 100000;
// A stored count above this is refused, so that a damaged file cannot stall the dialog.
inline constexpr uint32_t kPasswordHashMaxIterations = 10000000;
inline constexpr size_t kPasswordSaltSize = 16;
inline constexpr size_t kPasswordHashSize = platform::kSha256DigestSize;

struct PasswordHash {
  uint32_t iterations = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> derived;
};
std::string FormatPasswordHash(const PasswordHash& hash);
// nullopt for any other form, an iteration count of 0 or above the maximum, an empty salt or a
// derived key that is not kPasswordHashSize bytes.
std::optional<PasswordHash> ParsePasswordHash(std::string_view text);
PasswordHash HashPassword(std::string_view password, std::span<const uint8_t> salt, uint32_t iterations);

// ---- The check ----

enum class Admission { Granted, Wrong, Cancelled };

class SupervisorPassword {
 public:
  // The hash when the file has one; else the scrambled form; else (also when the file is
  // missing) the built-in default. A stored value that cannot be read admits no one.
  static SupervisorPassword Load(const std::filesystem::path& configFile, const SupervisorKeys& keys);
  static SupervisorPassword FromText(std::string_view password);
  static SupervisorPassword FromHash(const PasswordHash& hash);

  // No password: the dialogs open without asking.
  bool IsEmpty() const { return empty_; }
  // A text holding a zero character never matches.
  bool Matches(std::string_view typed) const;
  // The one check of the dialogs: granted at once without a password; otherwise asks (nullopt is
  // a cancel) and compares.
  Admission Admit(const std::function<std::optional<std::string>()>& ask) const;

 private:
  enum class Form { Digest, Hash, Unreadable };
  Form form_ = Form::Unreadable;
  platform::Sha256Digest digest_{};  // Form::Digest: of the plain password
  PasswordHash hash_;
  bool empty_ = false;
};

// The configuration file's supervisor password, with the build's keys.
SupervisorPassword LoadSupervisorPassword(const std::filesystem::path& configFile);

// Keeps `password` as a salted hash (salt from the OS random source) and removes the scrambled
// form. False when the file cannot be read or written, or the password holds a zero character.
bool StoreSupervisorPassword(const std::filesystem::path& configFile, std::string_view password,
                             uint32_t iterations = kPasswordHashIterations);

}  // namespace zql::mptool
