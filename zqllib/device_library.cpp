/*
 * Opens the way to the devices, routes command blocks through it and closes it again, on one
 * process-wide table. The first OpenDeviceLibrary picks ASPI or the helper driver by the Windows
 * class; later calls just raise the count, and the last close releases the transport. ExecuteCdb
 * turns an id into a slot that indexes the ASPI addresses or the helper entries, so these arrays
 * must stay in step with `ids`. SetProfile has to come before the first open and DirectionCode
 * after it. Commands share one request or one buffer, so two cannot run at once.
 */
#include "zqllib/device_library.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>

#include "ZqlHlpDr/helper_driver.h"
#include "platform/aspi_executor.h"
#include "platform/bytes.h"
#include "platform/storage.h"
#include "zqllib/enumerate.h"
#include "zqllib/profile.h"

namespace zql::zqllib {

namespace {

namespace spt = platform::spt;

constexpr int kClass2000 = 2;
constexpr int kClassXp = 4;
constexpr int kClassNt6 = 5;
constexpr uint8_t kInquiryOpcode = 0x12;

// A class not listed here takes the ASPI path in OpenDeviceLibrary.
bool NtClass(int windowsClass) {
  return windowsClass == kClass2000 || windowsClass == kClassXp || windowsClass == kClassNt6;
}

// Starts as the password tool's profile, so that one is in force until SetProfile stores another.
LibraryProfile& CurrentProfile() {
  static LibraryProfile profile = kPasswordToolProfile;
  return profile;
}

std::filesystem::path HelperFile() {
  const std::filesystem::path windows = platform::Drivers().WindowsFolder();
  if (windows.empty()) return {};
  return windows / "System32" / "Drivers" / (std::string(hlpdr::kHelperDriverName) + ".sys");
}

// Writes the carried driver into the Windows folder (nothing to write where the system has none).
void WriteHelperFile() {
  // No failure is reported from here; OpenHelper judges the outcome by whether the device then
  // opens.
  const std::filesystem::path file = HelperFile();
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::vector<uint8_t> image = hlpdr::HelperDriverImage(Profile().helper);
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

// Opens the helper's device; a missing device has its service made (or found) and started first.
std::unique_ptr<platform::DeviceHandle> OpenHelperDevice() {
  platform::DriverServices& drivers = platform::Drivers();
  drivers.CarryDriver(hlpdr::HelperDriverImage(Profile().helper));
  uint32_t error = 0;
  if (auto handle = drivers.OpenDevice(kHelperDevicePath, &error)) return handle;
  const std::string name(hlpdr::kHelperDriverName);
  // An already registered service makes the creation fail, so it is then opened by name. The
  // start's result is not tested: a service already running reports an error too, and the last
  // OpenDevice decides.
  if (!drivers.CreateService(name, name, HelperFile(), &error) && !drivers.OpenService(name, &error)) return nullptr;
  drivers.StartService(name, &error);
  return drivers.OpenDevice(kHelperDevicePath, &error);
}

// The running helper's version; 0 when it does not answer.
uint16_t HelperVersionOf(platform::DeviceHandle& handle) {
  uint8_t answer[hlpdr::kVersionSize] = {};
  uint32_t information = 0;
  if (handle.DeviceControl(hlpdr::code::kVersion, {}, answer, &information) != hlpdr::status::kSuccess ||
      information < hlpdr::kVersionSize) {
    // 0 ranks below any non-zero carried version, so OpenHelper treats a helper that gives no full
    // answer as an older one.
    return 0;
  }
  return GetLe16(answer);
}

uint32_t OpenHelper() {
  DeviceTable& t = Table();
  try {
    t.passThrough.assign(Profile().passThroughBufferSize, 0);
  } catch (const std::bad_alloc&) {
    return open_result::kOutOfMemory;
  }
  t.helper = OpenHelperDevice();
  if (t.helper) {
    // The carried version, or a newer one, stays.
    if (HelperVersionOf(*t.helper) >= static_cast<uint16_t>(Profile().helper)) return open_result::kOpened;
    // An older helper runs: it gives way to the carried one.
    t.helper.reset();
    uint32_t error = 0;
    // The handle is already released at this point, since Windows cannot unload a driver while its
    // device is held open.
    if (!platform::Drivers().StopService(hlpdr::kHelperDriverName, &error)) {
      Log("ZqlHlpDr: the running older helper does not stop");
      return open_result::kOldHelperStuck;
    }
  }
  // The file is written after the stop, and the second attempt can then start the service from it.
  // The first attempt may have registered the service before the file was there; OpenService finds
  // it now.
  WriteHelperFile();
  t.helper = OpenHelperDevice();
  return t.helper ? open_result::kOpened : open_result::kHelperDoesNotOpen;
}

// The request marks ASPI as the open transport. The module does not, as it can stay loaded after a
// close.
bool AspiInUse() { return Table().request != nullptr; }

// The slot is shared by `ids`, `aspi` and `helperEntries`; -1 means the id is not in the table.
int FindSlot(uint8_t id) {
  const DeviceTable& t = Table();
  for (uint8_t slot = 0; slot < t.deviceCount; ++slot) {
    if (t.ids[slot] == id) return slot;
  }
  return -1;
}

}  // namespace

const LibraryProfile& Profile() { return CurrentProfile(); }

bool SetProfile(const LibraryProfile& profile) {
  // The build is chosen before the first open: an open library keeps the one it opened with.
  if (Table().openCount != 0) return false;
  CurrentProfile() = profile;
  return true;
}

const LibraryProfile& ProfileOf(LibraryBuild build) {
  switch (build) {
    case LibraryBuild::PwTest: return kPwTestProfile;
    case LibraryBuild::DiskMend: return kDiskMendProfile;
    case LibraryBuild::PasswordTool: break;
  }
  return kPasswordToolProfile;
}

DeviceTable& Table() {
  static DeviceTable table;
  return table;
}

void Log(std::string_view line) {
  const DeviceTable& t = Table();
  if (t.log) t.log(line);
}

uint8_t DirectionCode(Direction direction) {
  if (AspiInUse()) {
    if (direction == Direction::In) return platform::srb::kFlagDataIn;
    return direction == Direction::Out ? platform::srb::kFlagDataOut : 0;
  }
  // The helper has one code for None and Out; ExecuteViaHelper tells them apart by the length.
  return direction == Direction::In ? kHelperDataIn : kHelperDataOutOrNone;
}

bool AspiLoaded() { return Table().aspiModule != nullptr; }

void UnloadAspi() {
  DeviceTable& t = Table();
  t.aspiSupport = nullptr;
  t.aspiSend = nullptr;
  t.aspiModule.reset();
}

uint32_t LoadAspi() {
  DeviceTable& t = Table();
  if (!t.aspiModule) {
    auto module = platform::Modules().LoadModule(kAspiModuleName);
    if (!module) return open_result::kNoAspiLibrary;
    auto support = module->FindSupportInfo(kAspiSupportEntry);
    auto send = module->FindSendCommand(kAspiSendEntry);
    // Returning here drops the local module, so the table does not take one that lacks an entry.
    if (!support || !send) return open_result::kAspiEntryMissing;
    t.aspiModule = std::move(module);
    t.aspiSupport = std::move(support);
    t.aspiSend = std::move(send);
  }
  // The low byte counts the adapters and the next one is the status: 0x0102 means 2 adapters and
  // status 1. The question is repeated at each first open, even with the module still loaded.
  const uint32_t info = t.aspiSupport();
  const uint8_t adapters = static_cast<uint8_t>(info);
  const uint8_t status = static_cast<uint8_t>(info >> 8);
  if (adapters == 0 || status != platform::srb::kStatusDone) {
    t.aspiModule.reset();
    t.aspiSupport = nullptr;
    t.aspiSend = nullptr;
    return open_result::kAspiUnusable;
  }
  t.adapterCount = adapters;
  try {
    // Made last, because AspiInUse takes the request's presence as the sign that ASPI is open.
    t.request = std::make_unique<platform::AspiRequest>();
  } catch (const std::bad_alloc&) {
    t.aspiModule.reset();
    return open_result::kOutOfMemory;
  }
  return open_result::kOpened;
}

uint32_t OpenDeviceLibrary(LogCallback log) {
  DeviceTable& t = Table();
  // The count rises before the transport is tried, so a failed open needs its close as well. A
  // later caller's log callback is not kept.
  if (t.openCount++ != 0) return open_result::kOpened;
  t.log = std::move(log);
  t.windowsClass = platform::GetWindowsClass();
  if (!NtClass(t.windowsClass)) return LoadAspi();
  return OpenHelper();
}

uint8_t CloseDeviceLibrary() {
  DeviceTable& t = Table();
  if (t.openCount == 0) return 0;
  if (--t.openCount != 0) return t.openCount;
  t.request.reset();
  t.helper.reset();
  t.passThrough.clear();
  // clear() alone would keep the relay buffer's memory reserved while the library is closed.
  t.passThrough.shrink_to_fit();
  t.aspi = {};
  t.helperEntries = {};
  t.ids = {};
  t.adapterCount = 0;
  t.log = nullptr;
  t.deviceCount = 0;
  t.scanned = false;
  if (Profile().unloadAspiAtClose) UnloadAspi();
  return 0;
}

uint8_t ExecuteAspi(uint8_t adapter, uint8_t target, uint8_t lun, std::span<const uint8_t, kCdbSize> cdb, uint8_t* data,
                    uint32_t length, uint8_t flags, uint16_t timeoutSeconds) {
  DeviceTable& t = Table();
  if (!t.request || !t.aspiSend) return platform::srb::kStatusError;
  platform::AspiCommand command;
  command.adapter = adapter;
  command.target = target;
  command.lun = lun;
  command.flags = flags;
  command.cdb = cdb;
  command.data = data;
  command.length = data ? length : 0;
  command.timeoutSeconds = timeoutSeconds;
  const platform::AspiOutcome outcome = platform::ExecuteAspiRequest(t.aspiSend, *t.request, command);
  t.lastAspiStatus = outcome.submitResult;
  return outcome.status;
}

// kHelperDone is 0 while kAspiDone is 1, so the results of the two transports must each be
// compared with their own constant.
uint8_t ExecuteViaHelper(uint8_t targetIndex, std::span<const uint8_t, kCdbSize> cdb, uint8_t* data, uint32_t length,
                         uint8_t direction, uint16_t timeoutSeconds) {
  DeviceTable& t = Table();
  // The size test also keeps the subtraction below from wrapping round. With a buffer of 131,124
  // bytes the limit there is 131,076 bytes of data.
  if (!t.helper || t.passThrough.size() <= kPassThroughHeaderArea) return kHelperFailed;
  if (length > 0 && data == nullptr) return kHelperFailed;
  // A 1-byte transfer travels as 2: the port drivers refuse odd single bytes.
  const uint32_t transfer = length == 1 ? 2 : length;
  if (transfer > t.passThrough.size() - kPassThroughHeaderArea) return kHelperFailed;
  const bool in = length > 0 && direction == kHelperDataIn;
  const bool out = length > 0 && !in;

  uint8_t* b = t.passThrough.data();
  std::memset(b, 0, kPassThroughClearedBytes);
  // Every data-in command starts from a cleared data area: a device that answers short leaves
  // zeros behind, never the bytes of an earlier command.
  if (in) std::memset(b + kPassThroughHeaderArea, 0, transfer);
  if (out) {
    // Cleared to `transfer`, not `length`: a single byte going out travels as two, and the second
    // must be 0 rather than an old byte.
    std::memset(b + kPassThroughHeaderArea, 0, transfer);
    std::memcpy(b + kPassThroughHeaderArea, data, length);
  }
  PutLe16(b + spt::kLength, kPassThroughHeaderLength);
  b[spt::kLun] = targetIndex;
  b[spt::kCdbLength] = kCdbSize;
  b[spt::kDataIn] = in ? kHelperDataIn : kHelperDataOutOrNone;
  PutLe32(b + spt::kTransferLength, transfer);
  PutLe32(b + spt::kTimeOut, timeoutSeconds);
  PutLe32(b + spt::kDataOffset, kPassThroughHeaderArea);
  std::copy(cdb.begin(), cdb.end(), b + spt::kCdb);

  // Input and output share one buffer. A 512-byte read sends the 44 header bytes and takes back
  // 560; a 512-byte write sends 560 and takes back 44.
  const uint32_t inSize = out ? kPassThroughHeaderArea + transfer : kPassThroughHeaderLength;
  const uint32_t outSize = in ? kPassThroughHeaderArea + transfer : kPassThroughHeaderLength;
  uint32_t information = 0;
  const uint32_t status = t.helper->DeviceControl(hlpdr::code::kRelay, std::span<const uint8_t>(b, inSize),
                                                  std::span<uint8_t>(b, outSize), &information);
  // The request can succeed while the disk refuses the command, so both the driver's status and
  // the SCSI status byte are tested.
  if (status != hlpdr::status::kSuccess || b[spt::kScsiStatus] != 0) return kHelperFailed;
  if (in) {
    uint32_t copy = length;
    // INQUIRY may answer short, and then the caller's bytes past the answer are left alone; other
    // commands copy the full length, with zeros after a short answer.
    if (cdb[0] == kInquiryOpcode) copy = std::min(length, GetLe32(b + spt::kTransferLength));
    std::memcpy(data, b + kPassThroughHeaderArea, copy);
  }
  return kHelperDone;
}

int ExecuteCdb(uint8_t id, std::span<const uint8_t, kCdbSize> cdb, uint8_t* data, uint32_t length, uint8_t direction,
               uint16_t timeoutSeconds) {
  const int slot = FindSlot(id);
  // An id the table lacks fails here without a command being sent.
  if (slot < 0) return 0;
  const DeviceTable& t = Table();
  if (AspiInUse()) {
    const AspiAddress& a = t.aspi[static_cast<size_t>(slot)];
    return ExecuteAspi(a.adapter, a.target, a.lun, cdb, data, length, direction, timeoutSeconds) == kAspiDone;
  }
  if (t.helper) {
    return ExecuteViaHelper(t.helperEntries[static_cast<size_t>(slot)].targetIndex, cdb, data, length, direction,
                            timeoutSeconds) == kHelperDone;
  }
  return 0;
}

}  // namespace zql::zqllib
