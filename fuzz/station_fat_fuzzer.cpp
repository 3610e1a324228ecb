// The station's own FAT file system over a volume read from a disk: mount, the directory walk,
// the FAT chains and file reads, then a write and a removal on what it found. The input is the
// disk from LBA 0 on; sectors past it read as zeros, writes land in a copy.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "flashsim/station_fat.h"

namespace {

constexpr uint64_t kFuzzDiskSectors = uint64_t{1} << 16;
constexpr size_t kFuzzWalkDepth = 4;
constexpr size_t kFuzzEntriesPerFolder = 64;

class FuzzSectors : public zql::flashsim::FatSectors {
 public:
  explicit FuzzSectors(std::span<const uint8_t> input) : bytes_(input.begin(), input.end()) {}
  bool Read(uint64_t lba, std::span<uint8_t> data) override {
    if (lba + data.size() / 512 > kFuzzDiskSectors) return false;
    std::fill(data.begin(), data.end(), uint8_t{0});
    const uint64_t from = lba * 512;
    if (from < bytes_.size()) std::memcpy(data.data(), bytes_.data() + from, std::min<uint64_t>(data.size(), bytes_.size() - from));
    return true;
  }
  bool Write(uint64_t lba, std::span<const uint8_t> data) override {
    if (lba + data.size() / 512 > kFuzzDiskSectors) return false;
    const uint64_t from = lba * 512;
    if (from + data.size() > bytes_.size()) bytes_.resize(from + data.size(), 0);
    std::memcpy(bytes_.data() + from, data.data(), data.size());
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
};

void Walk(zql::flashsim::StationFat& fat, zql::platform::VolumeFileName& folder) {
  std::vector<zql::platform::VolumeFileEntry> entries;
  if (!fat.List(folder, &entries)) return;
  if (entries.size() > kFuzzEntriesPerFolder) entries.resize(kFuzzEntriesPerFolder);
  for (const auto& e : entries) {
    folder.push_back(e.name);
    if (e.folder && folder.size() < kFuzzWalkDepth) {
      Walk(fat, folder);
    } else if (!e.folder) {
      std::vector<uint8_t> data;
      (void)fat.Read(folder, &data);
    }
    folder.pop_back();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSectors sectors(std::span<const uint8_t>(data, size));
  zql::flashsim::StationFat fat;
  if (!fat.Mount(sectors, nullptr)) return 0;
  zql::platform::VolumeFileName root;
  Walk(fat, root);
  const std::vector<uint8_t> text(700, 'x');
  (void)fat.MakeFolder({"NEW"});
  (void)fat.Write({"NEW", "A.TXT"}, text);
  (void)fat.Write({"B.TXT"}, text);
  (void)fat.SetHidden({"B.TXT"}, true);
  (void)fat.Remove({"B.TXT"});
  Walk(fat, root);
  return 0;
}
