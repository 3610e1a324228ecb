// File helpers the tests of every library share: a temporary folder that cleans up after
// itself, whole-file reads and writes in binary mode (CRLF stays CRLF), and the outside tools
// that the oracle tests let judge the files we write.
#pragma once
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zql::testfiles {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zql-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A megabyte at a time: the tests are built unoptimised, where reading an image of hundreds of
// megabytes byte by byte through stream iterators took most of a test's time.
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& p) {
  constexpr size_t kChunk = size_t{1} << 20;
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> bytes;
  size_t used = 0;
  while (in) {
    bytes.resize(used + kChunk);
    in.read(reinterpret_cast<char*>(bytes.data() + used), static_cast<std::streamsize>(kChunk));
    used += static_cast<size_t>(in.gcount());
  }
  bytes.resize(used);
  return bytes;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::vector<uint8_t> b = ReadBytes(p);
  return std::string(b.begin(), b.end());
}

inline void WriteBytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void WriteFile(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// ---- Outside tools ----

// The tool's path: the first of PATH, then the system folders, where it is executable; empty
// when it is not installed.
inline std::string FindTool(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t from = 0;
  while (from <= path.size()) {
    size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    std::filesystem::path candidate = std::filesystem::path(path.substr(from, to - from)) / name;
    if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    from = to + 1;
  }
  return {};
}

// `s` as one word of a shell command line.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ToolRun {
  int status = -1;     // the exit status; -1 when it did not run or did not exit
  std::string output;  // standard output and error
};

inline ToolRun RunTool(const std::string& command) {
  ToolRun r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace zql::testfiles
