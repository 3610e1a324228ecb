/*
 * Holds the process-wide storage and module services and converts between device paths and drive
 * letters or numbers. Storage() and Modules() create a fallback on first use when nothing is
 * installed, so the references they return can be used before any backend is set. The path
 * functions keep no state and work on text alone, except LetterOfStoragePath, which asks the given
 * service when a path names a physical drive.
 */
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

// Guards both service pointers and the list of retired ones; the calls made on a service run
// outside it.
std::mutex g_servicesMu;
std::shared_ptr<StorageService> g_storage;
std::shared_ptr<ModuleService> g_modules;
// Atomic, so it is read and set without the mutex; it reads 5 until SetWindowsClass is called.
std::atomic<int> g_windowsClass{5};
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<void>> g_servicesRetired;

}  // namespace

StorageService& Storage() {
  std::lock_guard lock(g_servicesMu);
  if (!g_storage) g_storage = std::make_shared<NoStorage>();
  return *g_storage;
}

// The old service moves to the retired list before the pointer changes, so references from
// Storage() stay valid. After a null service the next Storage() call makes the fallback.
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

// Accepts exactly \\.\X: with nothing after the colon, in either case: \\.\c: gives 'C'. Any other
// text gives 0, which callers test as "no letter".
char VolumeLetterFromPath(std::string_view path) {
  if (path.size() != 6 || path.substr(0, 4) != "\\\\.\\" || path[5] != ':') return 0;
  char c = static_cast<char>(std::toupper(static_cast<unsigned char>(path[4])));
  return (c >= 'A' && c <= 'Z') ? c : 0;
}

std::string VolumePath(char letter) { return std::string("\\\\.\\") + letter + ":"; }

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Takes the prefix in any case and then digits only: \\.\physicaldrive12 runs through 1 and 1 * 10
// + 2 to give 12. The prefix alone, without a digit, gives none.
std::optional<uint32_t> PhysicalDriveFromPath(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\.\\PhysicalDrive";
  constexpr size_t kMostDigits = 9;  // keeps the number inside 32 bits
  if (path.size() <= kPrefix.size() || !StartsWithNoCase(path, kPrefix)) return std::nullopt;
  const std::string_view digits = path.substr(kPrefix.size());
  // Nine digits reach at most 999999999, which fits. A leading zero is refused except for "0"
  // itself, so that a drive has one accepted number text.
  if (digits.size() > kMostDigits || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint32_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  return number;
}

std::string PhysicalDrivePath(uint32_t number) { return "\\\\.\\PhysicalDrive" + std::to_string(number); }

// The letter form is tried first since it needs no service call. A path of neither form gives 0.
char LetterOfStoragePath(StorageService& service, std::string_view path) {
  if (char letter = VolumeLetterFromPath(path); letter != 0) return letter;
  auto number = PhysicalDriveFromPath(path);
  return number ? service.PhysicalDriveLetter(*number) : 0;
}

}  // namespace zql::platform
