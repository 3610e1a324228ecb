#include <cctype>
#include <mutex>
#include <vector>

#include "platform/aspi.h"
#include "platform/storage.h"

namespace zql::platform {

namespace {

// Without a station, and before the Linux backend is installed, nothing is attached.
class NoStorage : public StorageService {
 public:
  uint32_t LogicalDrives() override { return 0; }
  DriveType GetDriveType(char) override { return DriveType::NoRootDir; }
  Handle OpenVolume(std::string_view) override { return kInvalidHandle; }
  bool CloseHandle(Handle) override { return false; }
  bool ScsiPassThrough(Handle, uint8_t*, uint32_t, uint32_t) override { return false; }
  bool LockVolume(Handle) override { return false; }
  bool DismountVolume(Handle) override { return false; }
  bool EjectMedia(Handle) override { return false; }
};

class NoModules : public ModuleService {
 public:
  std::unique_ptr<LoadedModule> LoadModule(std::string_view) override { return nullptr; }
};

std::mutex g_servicesMu;
std::shared_ptr<StorageService> g_storage;
std::shared_ptr<ModuleService> g_modules;
std::atomic<int> g_windowsClass{5};
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<void>> g_servicesRetired;

}  // namespace

StorageService& Storage() {
  std::lock_guard lock(g_servicesMu);
  if (!g_storage) g_storage = std::make_shared<NoStorage>();
  return *g_storage;
}

void SetStorage(std::shared_ptr<StorageService> service) {
  std::lock_guard lock(g_servicesMu);
  if (g_storage) g_servicesRetired.push_back(g_storage);
  g_storage = std::move(service);
}

ModuleService& Modules() {
  std::lock_guard lock(g_servicesMu);
  if (!g_modules) g_modules = std::make_shared<NoModules>();
  return *g_modules;
}

void SetModules(std::shared_ptr<ModuleService> service) {
  std::lock_guard lock(g_servicesMu);
  if (g_modules) g_servicesRetired.push_back(g_modules);
  g_modules = std::move(service);
}

int GetWindowsClass() { return g_windowsClass.load(); }
void SetWindowsClass(int windowsClass) { g_windowsClass.store(windowsClass); }

char VolumeLetterFromPath(std::string_view path) {
  if (path.size() != 6 || path.substr(0, 4) != "\\\\.\\" || path[5] != ':') return 0;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(path[4])));
  return (c >= 'A' && c <= 'Z') ? c : 0;
}

std::string VolumePath(char letter) { return std::string("\\\\.\\") + letter + ":"; }

}  // namespace zql::platform
