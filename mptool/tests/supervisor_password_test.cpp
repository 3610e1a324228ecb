/*
 * Tests that a supervisor password survives its two stored forms, a reversible fixed-length
 * scrambled text and a salted PBKDF2 hash, and that only the right password is admitted. The first
 * tests take the encoders and parsers alone, with fixed keys and salt. Later ones write a small
 * INI file into a temporary folder, load it as a SupervisorPassword and try typed passwords
 * against it. The storing tests go the whole way round: store, read the file back, load, match.
 */
#include "mptool/supervisor_password.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/ini_file.h"
#include "platform/tests/test_files.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WriteFile;

// Few rounds where a test only needs some stored hash; the stored count is read back from it.
constexpr uint32_t kFewRounds = 3;
// The fixed salt makes hashes repeatable. Its bytes 1 to 16 appear in the stored text as the hex
// digits 0102...0f10.
const std::vector<uint8_t> kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};


SupervisorKeys Keys() { return GetSupervisorKeys(); }

// Only for passwords the form can carry: value() throws when the encoder refuses. Tests of refusal
// call EncodeScrambledPassword directly.
std::string Scrambled(std::string_view password) { return EncodeScrambledPassword(password, Keys()).value(); }

std::string StoredHash(std::string_view password) {
  return FormatPasswordHash(HashPassword(password, kSalt, kFewRounds));
}

TEST(SupervisorKeys, BuiltInValuesComeFromTheBuildFile) {
  SupervisorKeys keys = GetSupervisorKeys();
  EXPECT_EQ(keys.defaultPassword, "5830617");
  // Equal lengths give every position of the scrambled text its own key character.
  EXPECT_EQ(keys.packageKey.size(), kScrambledPasswordSize);

  // Another build's file gives another default.
  platform::BuildValues other(platform::IniFile::Parse("[SettingSelection]\nSupervisorPassword=2468\n"));
  EXPECT_EQ(ReadSupervisorKeys(other).defaultPassword, "2468");
}

// Pins exact output, since a round trip alone would still pass if encoder and decoder changed
// together and could no longer read existing files.
TEST(ScrambledPassword, FirstCharactersFollowTheKeyedShift) {
  // "5": code 21 at position 0, the end marker (code 0) at 1, "5" again at 2. With the package
  // key "LKE...", first 0x21, range 94 and offset 57 the shifts are 39, 39 and 34.
  SupervisorKeys keys = Keys();
  // The shifts agree with (key character + position + offset) mod range: 'L' gives 76+0+57=133, so
  // 39; 'K' gives 75+1+57=133, so 39; 'E' gives 69+2+57=128, so 34.
  ASSERT_EQ(keys.packageKey.substr(0, 3), "LKE");
  ASSERT_EQ(keys.first, 0x21u);
  ASSERT_EQ(keys.range, 94u);
  ASSERT_EQ(keys.offset, 57u);
  // Each output character is first + (code + shift) mod range: 33+21+39=93 is ']', 33+0+39=72 is
  // 'H', 33+21+34=88 is 'X'.
  EXPECT_EQ(Scrambled("5").substr(0, 3), "]HX");
}

TEST(ScrambledPassword, RoundTrip) {
  // The edges of what fits: the empty text, the longest password, and '!' and '}', which have the
  // lowest and highest usable codes, 1 and 93.
  const std::string cases[] = {"", "5830617", "!", "}", "MixedCase", std::string(kSupervisorPasswordMax, 'z'),
                               "pass;word=\"x\""};
  for (const auto& password : cases) {
    SCOPED_TRACE(password);
    auto stored = EncodeScrambledPassword(password, Keys());
    // An ASSERT leaves the test at once, so the dereferences below never touch an empty result.
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), kScrambledPasswordSize);
    for (char ch : *stored) {
      // The cast matters where char is signed: a byte above 0x7F would otherwise compare as
      // negative.
      EXPECT_GE(static_cast<uint8_t>(ch), 0x21);
      EXPECT_LE(static_cast<uint8_t>(ch), 0x7E);
    }
    EXPECT_EQ(DecodeScrambledPassword(*stored, Keys()), password);
  }
}

TEST(ScrambledPassword, RefusedForms) {
  // Passwords the form cannot carry.
  for (const std::string& password : {std::string(kSupervisorPasswordMax + 1, 'a'), std::string("~"),
                                      std::string("a b"), std::string("\xC3\xA9")}) {
    SCOPED_TRACE(password);
    EXPECT_FALSE(EncodeScrambledPassword(password, Keys()));
  }
  // Stored values that are not the form.
  std::string good = Scrambled("5830617");
  // One character short, one too many, then the right length with a character just below 0x21 or
  // just above 0x7E, and last the empty text.
  for (const std::string& stored : {good.substr(1), good + "A", std::string(" ") + good.substr(1),
                                    good.substr(1) + "\x7F", std::string()}) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(DecodeScrambledPassword(stored, Keys()));
  }
}

TEST(PasswordHash, TextRoundTripAndRefusedTexts) {
  PasswordHash hash = HashPassword("pw", kSalt, kFewRounds);
  std::string text = FormatPasswordHash(hash);
  // rfind with position 0 tests for a prefix only; the derived key after the last colon is
  // compared further down.
  EXPECT_EQ(text.rfind("PBKDF2-SHA256:3:0102030405060708090a0b0c0d0e0f10:", 0), 0u) << text;
  auto parsed = ParsePasswordHash(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->iterations, kFewRounds);
  EXPECT_EQ(parsed->salt, kSalt);
  EXPECT_EQ(parsed->derived, hash.derived);

  // 64 hex digits are the 32 bytes of a SHA-256 result, so each text below is refused for its one
  // altered field: the algorithm name, the round count, the salt, the key length or an extra
  // field.
  std::string key(64, 'a');
  const std::string refused[] = {
      "",
      "PBKDF2-SHA1:3:00:" + key,
      "PBKDF2-SHA256:0:00:" + key,
      "PBKDF2-SHA256:10000001:00:" + key,
      "PBKDF2-SHA256:x:00:" + key,
      "PBKDF2-SHA256:3::" + key,
      "PBKDF2-SHA256:3:0g:" + key,
      "PBKDF2-SHA256:3:000:" + key,
      "PBKDF2-SHA256:3:00:" + key.substr(2),
      "PBKDF2-SHA256:3:00:" + key + ":00",
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(ParsePasswordHash(t));
  }
}

// Which stored form wins, and what each admits.
TEST(SupervisorPasswordLoad, StoredForms) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no configuration file
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
    bool empty;
  };
  // A hash takes precedence even when damaged: the readable scrambled value beside it is then not
  // used. The built-in password counts only when nothing is stored or when it is itself the stored
  // text.
  const Case cases[] = {
      {"no file", std::nullopt, {"5830617"}, {"", "583061"}, false},
      {"no key", "[OPERATOR]\r\nDUTs=8\r\n", {"5830617"}, {""}, false},
      {"default text stored", "[OPERATOR]\nUser=5830617\n", {"5830617"}, {""}, false},
      {"scrambled", "[OPERATOR]\nUser=" + Scrambled("line7") + "\n", {"line7"}, {"5830617", "line", ""}, false},
      {"scrambled empty", "[OPERATOR]\nUser=" + Scrambled("") + "\n", {""}, {"5830617"}, true},
      // A damaged value admits no one rather than falling back to a known password.
      {"scrambled damaged", "[OPERATOR]\nUser=abc\n", {}, {"5830617", "", "abc"}, false},
      {"hash wins over scrambled",
       "[OPERATOR]\nUser=" + Scrambled("old") + "\nUserHash=" + StoredHash("new") + "\n", {"new"}, {"old", "5830617"},
       false},
      {"hash of empty", "[OPERATOR]\nUserHash=" + StoredHash("") + "\n", {""}, {"5830617"}, true},
      {"hash damaged", "[OPERATOR]\nUser=" + Scrambled("old") + "\nUserHash=PBKDF2-SHA256:3:00:00\n", {},
       {"old", "5830617", ""}, false},
      {"section in other case", "[operator]\nuserhash=" + StoredHash("q") + "\n", {"q"}, {"5830617"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case keeps one case's file from being loaded by the next.
    TempFolder dir;
    fs::path config = dir.path() / "CFG1.INI";
    if (c.file) WriteFile(config, *c.file);
    SupervisorPassword p = SupervisorPassword::Load(config, Keys());
    // A damaged value must not count as empty, because Admit lets an empty password through
    // without asking.
    EXPECT_EQ(p.IsEmpty(), c.empty);
    for (const auto& typed : c.accepted) EXPECT_TRUE(p.Matches(typed)) << typed;
    for (const auto& typed : c.refused) EXPECT_FALSE(p.Matches(typed)) << typed;
  }
}

TEST(SupervisorPasswordLoad, FileNameFoundWithoutRegardToCase) {
  TempFolder dir;
  WriteFile(dir.path() / "cfg1.ini", "[OPERATOR]\nUser=" + Scrambled("abc") + "\n");
  // If the lower-case file were missed, the built-in default would apply and "abc" would be
  // refused.
  EXPECT_TRUE(LoadSupervisorPassword(dir.path() / "CFG1.INI").Matches("abc"));
}

// Near misses are refused in both kept forms.
TEST(SupervisorPasswordCheck, WrongPasswords) {
  const std::string password = "Sup3r-Visor";
  const SupervisorPassword forms[] = {SupervisorPassword::FromText(password),
                                      SupervisorPassword::FromHash(HashPassword(password, kSalt, kFewRounds))};
  // The last entry is the right password plus a NUL, 12 characters with the length given
  // explicitly. A comparison that stopped at the NUL would accept it.
  const std::string wrong[] = {"", "Sup3r-Viso", "Sup3r-Visor ", " Sup3r-Visor", "sup3r-visor", "Sup3r-Visos",
                               "Tup3r-Visor", std::string("Sup3r-Visor\0", 12)};
  for (const auto& p : forms) {
    EXPECT_TRUE(p.Matches(password));
    EXPECT_FALSE(p.IsEmpty());
    for (const auto& typed : wrong) EXPECT_FALSE(p.Matches(typed)) << typed;
  }
}

TEST(SupervisorPasswordCheck, Admit) {
  struct Case {
    std::string password;
    std::optional<std::string> typed;  // nullopt: cancelled
    Admission expected;
    int asked;
  };
  const Case cases[] = {
      {"", "anything", Admission::Granted, 0},  // no password: no question
      {"pw", "pw", Admission::Granted, 1},
      {"pw", "pW", Admission::Wrong, 1},
      {"pw", std::nullopt, Admission::Cancelled, 1},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // Counts its calls, so the test can tell a grant without a question from a grant after a right
    // answer.
    auto ask = [&]() -> std::optional<std::string> {
      ++asked;
      return c.typed;
    };
    SupervisorPassword p = SupervisorPassword::FromHash(HashPassword(c.password, kSalt, kFewRounds));
    EXPECT_EQ(p.Admit(ask), c.expected) << c.password;
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(SupervisorPasswordStore, HashReplacesTheScrambledForm) {
  TempFolder dir;
  fs::path config = dir.path() / "CFG1.INI";
  WriteFile(config, "[INI]\nSetting_Mode=5\n[OPERATOR]\nUser=" + Scrambled("old") + "\nDUTs=8\n");

  // The number of rounds the program stores.
  ASSERT_TRUE(StoreSupervisorPassword(config, "new one"));
  std::string text = ReadFile(config);
  // The search text includes '=', so the new UserHash= line does not match it.
  EXPECT_EQ(text.find("User="), std::string::npos) << text;
  // The file was written with bare \n, so finding \r\n shows that storing rewrites line endings
  // while keeping unrelated keys.
  EXPECT_NE(text.find("Setting_Mode=5\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DUTs=8\r\n"), std::string::npos) << text;

  auto ini = platform::IniFile::Load(config);
  ASSERT_TRUE(ini);
  auto hash = ParsePasswordHash(ini->Get("OPERATOR", "UserHash").value_or(""));
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->iterations, kPasswordHashIterations);
  EXPECT_EQ(hash->salt.size(), kPasswordSaltSize);

  SupervisorPassword p = LoadSupervisorPassword(config);
  EXPECT_TRUE(p.Matches("new one"));
  EXPECT_FALSE(p.Matches("old"));
  EXPECT_FALSE(p.Matches("5830617"));
}

TEST(SupervisorPasswordStore, EverySaltIsNew) {
  TempFolder dir;
  fs::path config = dir.path() / "CFG1.INI";
  std::vector<std::string> stored;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(StoreSupervisorPassword(config, "same", kFewRounds));
    stored.push_back(platform::IniFile::Load(config)->Get("OPERATOR", "UserHash").value_or(""));
    EXPECT_TRUE(LoadSupervisorPassword(config).Matches("same"));
  }
  // Password and round count are the same both times and PBKDF2 is deterministic, so only a
  // different salt can make the texts differ.
  EXPECT_NE(stored[0], stored[1]);
}

TEST(SupervisorPasswordStore, CreatesTheFileAndRefusesWhatItCannotKeep) {
  TempFolder dir;
  fs::path config = dir.path() / "CFG1.INI";
  // An empty password can be stored, and it creates the file. That is unlike having no file, where
  // the built-in default applies.
  ASSERT_TRUE(StoreSupervisorPassword(config, "", kFewRounds));
  EXPECT_TRUE(LoadSupervisorPassword(config).IsEmpty());

  // A missing parent folder is not created; storing reports failure.
  EXPECT_FALSE(StoreSupervisorPassword(dir.path() / "missing" / "CFG1.INI", "x", kFewRounds));
  EXPECT_FALSE(StoreSupervisorPassword(config, std::string("x\0", 2), kFewRounds));
  // The refused password left the earlier empty one in place.
  EXPECT_TRUE(LoadSupervisorPassword(config).IsEmpty());
}

}  // namespace
}  // namespace zql::mptool
