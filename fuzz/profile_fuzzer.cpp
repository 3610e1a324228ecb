// Profile reads (GetPrivateProfileString and -Int in the programs' terms), as from a file.
#include "fuzz/fuzz_support.h"
#include "platform/profile.h"

using zql::platform::Profile;

// Writes the input to a scratch file and reads it by two routes: an opened Profile, asked for
// every key it lists, and the free functions, which take the path with a fixed section and key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::filesystem::path file = zql::fuzz::WriteScratch("PROFILE.INI", zql::fuzz::AsText(data, size));
  std::optional<Profile> profile = Profile::Open(file);
  if (!profile) return 0;
  for (const std::string& section : profile->Ini().Sections()) {
    for (const std::string& key : profile->Ini().Keys(section)) {
      (void)profile->GetString(section, key, "fallback", 16);
      (void)profile->GetString(section, key, "", 0);
      (void)profile->GetInt(section, key, -1);
      // The value goes to the integer parser as found, without the default that GetInt is given
      // above.
      if (auto value = profile->Find(section, key)) (void)zql::platform::ParseProfileInteger(*value);
    }
  }
  (void)zql::platform::ReadProfileString("OEM", "PN", "", 200, file);
  (void)zql::platform::ReadProfileInt("OEM", "VID", 0, file);
  return 0;
}
