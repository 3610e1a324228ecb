/*
 * Checks name chains before a volume backend sees them and holds the installed volume-files
 * service. The public methods that take a name run CheckChain, which asks PlainNameRefusal about
 * each part, and go on to the matching Do method only when it passes. Flush has no name to check
 * and goes straight through. The service pointer and the replaced services share one mutex;
 * replaced ones stay owned, so references from VolumeFileSystem remain valid.
 */
#include "platform/volume_files.h"

#include <mutex>

#include "platform/text_format.h"

namespace zql::platform {

namespace {

// Characters no FAT directory entry holds, short or long.
constexpr std::string_view kFatForbidden = "\"*/:<>?\\|";

class NoVolumeFiles : public VolumeFilesService {
 public:
  std::unique_ptr<VolumeFiles> Open(char letter, std::string* error) override {
    // The caller may pass no error string; the null return alone tells the failure.
    if (error) *error = FormatText("%c: no volume-files service is installed", {letter});
    return nullptr;
  }
};

std::mutex g_volumeFilesMu;
std::shared_ptr<VolumeFilesService> g_volumeFiles;
std::vector<std::shared_ptr<VolumeFilesService>> g_volumeFilesRetired;

VolumeFileResult CheckChain(const VolumeFileName& name, bool rootAllowed) {
  // An empty chain means the root, which only List accepts; for the others it would name no file
  // or folder to work on.
  if (name.empty() && !rootAllowed) return VolumeFileError(VolumeFileCode::BadName, "no name given");
  for (const std::string& part : name) {
    const std::string refusal = PlainNameRefusal(part);
    if (!refusal.empty()) {
      // The quoted name is cut so that an overlong one cannot crowd the reason out of the bounded
      // message.
      return VolumeFileError(VolumeFileCode::BadName,
                             FormatText("name \"%s\" refused: %s", {part.substr(0, kMaxVolumeNameLength), refusal}));
    }
  }
  return {};
}

}  // namespace

VolumeFileResult VolumeFileError(VolumeFileCode code, std::string message) { return {code, std::move(message)}; }

std::string PlainNameRefusal(std::string_view name) {
  // Has to come first: back() further down is undefined on an empty view.
  if (name.empty()) return "empty name";
  // Both would also fail the trailing-dot test below; here they get the fitting reason.
  if (name == "." || name == "..") return "names a folder by its place";
  if (name.size() > kMaxVolumeNameLength) return "longer than a FAT volume holds";
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "holds a control byte";
    if (kFatForbidden.find(c) != std::string_view::npos) return "holds a separator or a character FAT refuses";
  }
  // FAT drops trailing dots and blanks: such a name would become another.
  if (name.back() == '.' || name.back() == ' ') return "ends in a dot or a blank";
  return {};
}

VolumeFileResult VolumeFiles::List(const VolumeFileName& folder, std::vector<VolumeFileEntry>* entries) {
  if (auto r = CheckChain(folder, true); !r) return r;
  // Cleared only after the check: a BadName leaves the caller's old entries in place.
  entries->clear();
  return DoList(folder, entries);
}

VolumeFileResult VolumeFiles::Size(const VolumeFileName& file, uint64_t* size) {
  if (auto r = CheckChain(file, false); !r) return r;
  return DoSize(file, size);
}

VolumeFileResult VolumeFiles::Read(const VolumeFileName& file, std::vector<uint8_t>* data) {
  if (auto r = CheckChain(file, false); !r) return r;
  data->clear();
  return DoRead(file, data);
}

VolumeFileResult VolumeFiles::Write(const VolumeFileName& file, std::span<const uint8_t> data) {
  if (auto r = CheckChain(file, false); !r) return r;
  return DoWrite(file, data);
}

VolumeFileResult VolumeFiles::MakeFolder(const VolumeFileName& folder) {
  if (auto r = CheckChain(folder, false); !r) return r;
  return DoMakeFolder(folder);
}

VolumeFileResult VolumeFiles::Remove(const VolumeFileName& name) {
  if (auto r = CheckChain(name, false); !r) return r;
  return DoRemove(name);
}

VolumeFileResult VolumeFiles::SetHidden(const VolumeFileName& name, bool hidden) {
  if (auto r = CheckChain(name, false); !r) return r;
  return DoSetHidden(name, hidden);
}

VolumeFileResult VolumeFiles::Flush() { return DoFlush(); }

VolumeFilesService& VolumeFileSystem() {
  std::lock_guard lock(g_volumeFilesMu);
  if (!g_volumeFiles) g_volumeFiles = std::make_shared<NoVolumeFiles>();
  return *g_volumeFiles;
}

void SetVolumeFileSystem(std::shared_ptr<VolumeFilesService> service) {
  std::lock_guard lock(g_volumeFilesMu);
  if (g_volumeFiles) g_volumeFilesRetired.push_back(g_volumeFiles);
  g_volumeFiles = std::move(service);
}

}  // namespace zql::platform
