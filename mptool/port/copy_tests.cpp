/*
 * Two destructive write-and-verify tests that judge the disk by whether sectors read back as they
 * were written. Both take their memory through Allocate, send the disk at most 128 sectors per
 * command and look at the port's stop token between steps. The LBA test verifies each chunk before
 * it goes to the next and zeroes the area afterwards. The copy test lays down its whole pattern at
 * one position, then reads all of it back, and leaves the data on the disk. Failures go to the
 * port's log and the return value, and reporting a result code is left to the caller.
 */
#include "mptool/port/copy_tests.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "drive/lba_commands.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::mptool {
namespace {

constexpr uint32_t kSector = drive::kLbaBlockSize;
constexpr uint32_t kChunkSectors = 128;  // one WRITE(10) or READ(10): the whole 64 KB window
constexpr size_t kChunkBytes = size_t{kChunkSectors} * kSector;
constexpr int kFullCoverage = 100;
constexpr int kSmallPatternTries = 10;

// Guards g_allocator, which is shared by the whole process, while ports may be testing on several
// threads.
std::mutex g_allocatorMutex;
CopyBufferAllocator g_allocator;

// Copies the function under the lock and calls it after releasing it, so a slow allocator does not
// hold up other ports. The default memory is uninitialised, so callers must fill it before use.
// Null means that no memory was had.
std::unique_ptr<uint8_t[]> Allocate(size_t bytes) {
  CopyBufferAllocator allocator;
  {
    std::lock_guard<std::mutex> lock(g_allocatorMutex);
    allocator = g_allocator;
  }
  if (allocator) return allocator(bytes);
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}

void Status(PortRecord& rec, std::string_view format, std::initializer_list<FormatArg> args) {
  ShowPortStatusText(rec, FormatText(format, args, kPortStatusLimit - 1));
}

// Walks the first `limit` sectors a chunk at a time, the status line showing the megabytes passed,
// until `step(lba, count)` fails (false) or a stop is asked (true: what is left stays as it is).
template <typename Step>
bool ForEachChunk(PortRecord& rec, uint64_t limit, std::string_view status, Step step) {
  // The counter has 64 bits because adding 128 near the top of the 32-bit sector range would wrap
  // and never end. A limit of 300 gives the chunks 0 (128 sectors), 128 (128) and 256 (44).
  for (uint64_t lba = 0; lba < limit; lba += kChunkSectors) {
    Status(rec, status, {static_cast<double>(lba) / drive::kSectorsPerMB});
    if (rec.stop.stop_requested()) break;
    const auto count = static_cast<uint16_t>(std::min<uint64_t>(kChunkSectors, limit - lba));
    if (!step(static_cast<uint32_t>(lba), count)) return false;
  }
  return true;
}

void FillRandom(uint8_t* data, size_t bytes) {
  platform::Random& random = platform::GetRandom();
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(random.Next());
}

// The copy test's pattern: the setting's file padded to whole sectors, or random data.
struct Pattern {
  // Null data is the sign of a failed allocation. `sectors` then stays 0 and must not be used,
  // since the copy test's step is worked out from it.
  std::unique_ptr<uint8_t[]> data;
  uint32_t sectors = 0;
};

// The pattern file's contents, nullopt when it is not set, lies outside the program folder, does
// not open or is empty (an empty pattern would cover nothing and never advance).
std::optional<std::string> ReadPatternFile(const std::filesystem::path& programFolder, const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto path = platform::PathInFolder(programFolder, name);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

// A file that cannot be used is no failure: random data of one full chunk takes its place. The log
// names the pattern file only when it was really read.
Pattern MakePattern(PortRecord& rec, const std::string& fileName) {
  Pattern pattern;
  std::optional<std::string> file = ReadPatternFile(RunValuesOf(rec).programFolder, fileName);
  if (!file) {
    pattern.data = Allocate(kChunkBytes);
    if (pattern.data) {
      FillRandom(pattern.data.get(), kChunkBytes);
      pattern.sectors = kChunkSectors;
    }
    return pattern;
  }
  AppendPortLogArgs(rec, "\tCopyTest pattern=%s\r\n", {fileName});
  // Rounded up to whole sectors: with 512-byte sectors a file of 1000 bytes takes 2 of them, and
  // the last 24 bytes are zeroed below.
  const uint64_t fileSectors = (file->size() + kSector - 1) / kSector;
  uint64_t sectors = fileSectors;
  pattern.data = Allocate(static_cast<size_t>(sectors) * kSector);
  // Not enough memory for the whole file: its first 64 KB serve.
  for (int tries = 0; !pattern.data && tries < kSmallPatternTries; ++tries) {
    // A file shorter than 128 sectors is tried again at its own size, so the retries never ask for
    // more than the first attempt did.
    sectors = std::min<uint64_t>(fileSectors, kChunkSectors);
    pattern.data = Allocate(static_cast<size_t>(sectors) * kSector);
  }
  if (!pattern.data) return pattern;
  const size_t bytes = static_cast<size_t>(sectors) * kSector;
  // The buffer can be longer than the file (padding) or shorter (after the fallback). The smaller
  // size keeps the copy inside both, and the memset clears what is left, if anything.
  const size_t copied = std::min(bytes, file->size());
  std::memcpy(pattern.data.get(), file->data(), copied);
  std::memset(pattern.data.get() + copied, 0, bytes - copied);
  pattern.sectors = static_cast<uint32_t>(sectors);
  return pattern;
}

}  // namespace

void SetCopyBufferAllocator(CopyBufferAllocator allocator) {
  std::lock_guard<std::mutex> lock(g_allocatorMutex);
  g_allocator = std::move(allocator);
}

bool RunLbaTest(PortRecord& rec, uint32_t capacity, int megabytes) {
  ShowPortStatus(rec, "LBATest %dM", megabytes);
  AppendPortLog(rec, "\tLBATest %dM activate\r\n", megabytes);
  std::unique_ptr<uint8_t[]> pattern = Allocate(kChunkBytes);
  if (!pattern) {
    AppendPortLogText(rec, "\t### Error: Memory Allocate(CopyTest:PatternBuf)\r\n");
    return false;
  }
  FillRandom(pattern.get(), kChunkBytes);
  std::unique_ptr<uint8_t[]> buffer = Allocate(kChunkBytes);
  if (!buffer) {
    AppendPortLogText(rec, "\t### Error: Memory Allocate(CopyTest:buf)\r\n");
    return false;
  }
  // A negative size counts as 0, which leaves nothing to walk and so passes. The product is formed
  // in 64 bits before it is capped, so a large setting cannot wrap to a small area.
  const uint64_t limit =
      std::min<uint64_t>(static_cast<uint64_t>(std::max(megabytes, 0)) * drive::kSectorsPerMB, capacity);
  const drive::DiskLink disk = DiskOf(rec);

  const bool passed = ForEachChunk(rec, limit, "LBATest %5.2f M", [&](uint32_t at, uint16_t count) {
    if (!drive::WriteLba(disk, at, count, pattern.get())) {
      AppendPortLogArgs(rec, "\t### Error: CopyTest Fail(Write LBA=0x%08X)\r\n", {at});
      return false;
    }
    if (!drive::ReadLba(disk, at, count, buffer.get())) {
      AppendPortLogArgs(rec, "\t### Error: CopyTest Fail(Read LBA=0x%08X)\r\n", {at});
      return false;
    }
    const size_t bytes = size_t{count} * kSector;
    // Finds the first differing byte. The log gives the chunk's first sector and the byte's offset
    // within the chunk, then the byte written and the byte read.
    auto [written, read] = std::mismatch(pattern.get(), pattern.get() + bytes, buffer.get());
    if (written != pattern.get() + bytes) {
      AppendPortLogArgs(rec, "\t### Error: CopyTest Fail(Compare LBA=0x%08X, %04X=%02X,%02X)\r\n",
          {at, static_cast<uint32_t>(written - pattern.get()), *written, *read});
      return false;
    }
    return true;
  });

  // Blank the area again, after a failure too; a stop leaves the pattern where it is.
  std::memset(pattern.get(), 0, kChunkBytes);
  // The pattern buffer, now zeroed, serves as the blank data. After a stop this walk ends before
  // its first write, because the token stays set.
  const bool blanked = ForEachChunk(rec, limit, "BLANK %5.2f M", [&](uint32_t at, uint16_t count) {
    if (drive::WriteLba(disk, at, count, pattern.get())) return true;
    AppendPortLogArgs(rec, "\t### Error: CopyTest Fail(BLANK LBA=0x%08X)\r\n", {at});
    return false;
  });
  // A disk that compared well but could not be blanked fails too.
  return passed && blanked;
}

bool RunCopyTest(PortRecord& rec, uint32_t capacity, int percent) {
  if (percent <= 0) return true;
  percent = std::min(percent, kFullCoverage);
  ShowPortStatus(rec, "CopyTest");
  AppendPortLog(rec, "\tCopyTest activate(%d)\r\n", percent);
  const settings::MpSettings& settings = SettingsOf(rec);
  Pattern pattern = MakePattern(rec, settings.CopyTestPatternFile);
  if (!pattern.data) {
    AppendPortLogText(rec, "\t### Error: Memory Allocate(CopyTest:PatternBuf)\r\n");
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer = Allocate(kChunkBytes);
  if (!buffer) {
    AppendPortLogText(rec, "\t### Error: Memory Allocate(CopyTest:buf)\r\n");
    return false;
  }
  const uint64_t sectors = pattern.sectors;
  // The distance between pattern starts. A pattern of 128 sectors at 25 % gives a step of 512: 128
  // sectors tested, 384 skipped. As the percentage is at most 100, the step is not shorter than
  // the pattern and neighbouring copies do not overlap.
  const uint64_t step = std::max<uint64_t>(1, sectors * kFullCoverage / static_cast<uint64_t>(percent));
  AppendPortLogArgs(rec, "\t\tParameter = %d, %d\r\n", {sectors, step});
  const drive::DiskLink disk = DiskOf(rec);

  for (uint64_t position = 0; position < capacity; position += step) {
    Status(rec, "CopyTest %d %X %X", {percent, position, capacity});
    if (rec.stop.stop_requested()) return true;
    // The pattern's chunks at this position, none past the end of the disk.
    auto chunk = [&](uint64_t offset, uint32_t* lba, uint16_t* count) {
      const uint64_t at = position + offset;
      if (at >= capacity) return false;
      *lba = static_cast<uint32_t>(at);
      *count = static_cast<uint16_t>(std::min({uint64_t{kChunkSectors}, sectors - offset, capacity - at}));
      return true;
    };
    uint32_t lba = 0;
    uint16_t count = 0;
    for (uint64_t offset = 0; offset < sectors && chunk(offset, &lba, &count); offset += kChunkSectors) {
      if (!drive::WriteLba(disk, lba, count, pattern.data.get() + offset * kSector)) {
        AppendPortLogArgs(rec, "\t### Error: CopyTest Fail(Write LBA=0x%08X)\r\n", {lba});
        return false;
      }
    }
    // Reading starts only after the whole pattern has been written at this position. A failed read
    // and a mismatch give the same log line, with the chunk's first sector.
    for (uint64_t offset = 0; offset < sectors && chunk(offset, &lba, &count); offset += kChunkSectors) {
      if (!drive::ReadLba(disk, lba, count, buffer.get()) ||
          std::memcmp(buffer.get(), pattern.data.get() + offset * kSector, size_t{count} * kSector) != 0) {
        AppendPortLogArgs(rec, "\t### Error: CopyTest Fail(Read LBA=0x%08X)\r\n", {lba});
        return false;
      }
    }
  }
  return true;
}

}  // namespace zql::mptool
