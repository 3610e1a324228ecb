// What the fuzz targets share: the input as text, and a scratch folder for readers that only
// read from a file path.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

#include "platform/build_values.h"
#include "platform/source_tree.h"
#include "platform/ini_file.h"
#include "platform/storage.h"

namespace zql::fuzz {

// Takes a fuzz input front to back, in pieces the target asks for.
struct ByteReader {
  const uint8_t* at;
  size_t left;
  bool Take(size_t n, const uint8_t** out) {
    if (n > left) return false;
    *out = at;
    at += n;
    left -= n;
    return true;
  }
};

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// One folder per process, removed at exit; files in it are overwritten for every input.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "zql-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::filesystem::path made = pattern;
    static const std::filesystem::path removeAtExit = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return made;
  }();
  return folder;
}

inline std::filesystem::path WriteScratch(std::string_view name, std::string_view bytes) {
  std::filesystem::path file = ScratchFolder() / std::string(name);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// The keys of the test fixtures, so that the seeds made from them (setting records, packed
// files) open and the fuzzer starts past the checks.
inline const platform::BuildValues& FixtureBuildValues() {
  static const platform::BuildValues values(
      platform::IniFile::Load(platform::SourceTreeDir() / "mptool/tests/data/selection/build-values.ini").value());
  return values;
}

// A storage service that has no drives and answers only the pass-through of one disk handle:
// the targets that play a disk from their input derive from it and answer the commands.
class InputDiskBase : public platform::StorageService {
 public:
  uint32_t LogicalDrives() override { return 0; }
  platform::DriveType GetDriveType(char) override { return platform::DriveType::NoRootDir; }
  platform::Handle OpenVolume(std::string_view) override { return platform::kInvalidHandle; }
  bool CloseHandle(platform::Handle) override { return true; }
  bool LockVolume(platform::Handle) override { return true; }
  bool DismountVolume(platform::Handle) override { return true; }
  bool EjectMedia(platform::Handle) override { return true; }
};

}  // namespace zql::fuzz
