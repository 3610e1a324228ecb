// The volume-files service: the files on a disk's volume, reached by its drive letter. The OEM
// programs do all their file work on a disk through it. A name is a chain of plain names from the
// volume's root (folder, ..., name); every name is checked here before a backend sees it, so that
// nothing outside the volume is ever named.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zql::platform {

enum class VolumeFileCode {
  Ok = 0,
  BadName,     // a separator, "..", an empty name, or one a FAT volume cannot hold
  NotFound,
  NotAFolder,  // a name on the way is a file, or a folder was handed where a file is meant
  NotEmpty,    // a folder to delete still holds names
  NoVolume,    // the letter has no volume this service reaches
  Full,
  Failed,      // the medium or the system refused; the message says what
};

struct VolumeFileResult {
  VolumeFileCode code = VolumeFileCode::Ok;
  std::string message;
  explicit operator bool() const { return code == VolumeFileCode::Ok; }
};
VolumeFileResult VolumeFileError(VolumeFileCode code, std::string message);

using VolumeFileName = std::vector<std::string>;

struct VolumeFileEntry {
  std::string name;
  bool folder = false;
  bool hidden = false;
  uint64_t size = 0;
};

// The longest name a FAT volume holds in its long-name entries.
constexpr size_t kMaxVolumeNameLength = 255;
// Why `name` cannot be one plain name on a FAT volume; empty when it can.
std::string PlainNameRefusal(std::string_view name);

// One volume, opened by the service. Thread-compatible: one caller at a time.
class VolumeFiles {
 public:
  virtual ~VolumeFiles() = default;
  // An empty chain is the root.
  VolumeFileResult List(const VolumeFileName& folder, std::vector<VolumeFileEntry>* entries);
  VolumeFileResult Size(const VolumeFileName& file, uint64_t* size);
  VolumeFileResult Read(const VolumeFileName& file, std::vector<uint8_t>* data);
  // Creates the file or overwrites it whole.
  VolumeFileResult Write(const VolumeFileName& file, std::span<const uint8_t> data);
  VolumeFileResult MakeFolder(const VolumeFileName& folder);
  // A file, or an empty folder.
  VolumeFileResult Remove(const VolumeFileName& name);
  VolumeFileResult SetHidden(const VolumeFileName& name, bool hidden);
  // Everything written reaches the medium.
  VolumeFileResult Flush();

 protected:
  // Called with names that passed the checks; a file or folder name has at least one element.
  virtual VolumeFileResult DoList(const VolumeFileName& folder, std::vector<VolumeFileEntry>* entries) = 0;
  virtual VolumeFileResult DoSize(const VolumeFileName& file, uint64_t* size) = 0;
  virtual VolumeFileResult DoRead(const VolumeFileName& file, std::vector<uint8_t>* data) = 0;
  virtual VolumeFileResult DoWrite(const VolumeFileName& file, std::span<const uint8_t> data) = 0;
  virtual VolumeFileResult DoMakeFolder(const VolumeFileName& folder) = 0;
  virtual VolumeFileResult DoRemove(const VolumeFileName& name) = 0;
  virtual VolumeFileResult DoSetHidden(const VolumeFileName& name, bool hidden) = 0;
  virtual VolumeFileResult DoFlush() = 0;
};

class VolumeFilesService {
 public:
  virtual ~VolumeFilesService() = default;
  // The volume of `letter`; nullptr with the reason in `error` when there is none to reach.
  virtual std::unique_ptr<VolumeFiles> Open(char letter, std::string* error) = 0;
};

// Without a service installed no volume opens.
VolumeFilesService& VolumeFileSystem();
void SetVolumeFileSystem(std::shared_ptr<VolumeFilesService> service);

}  // namespace zql::platform
