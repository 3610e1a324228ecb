// The 95/98/Me class's DOS device calls through the "\\.\vwin32" device: a register block in, the
// same block out, the carry flag telling failure. Emulated only (the station), like ASPI; this
// system has none.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/storage.h"

namespace zql::platform {

// The register block: EBX, EDX, ECX, EAX, EDI, ESI, flags, 32 bits each, little-endian.
namespace vwin32 {
constexpr size_t kRegisterBlockSize = 28;
constexpr size_t kEbx = 0;
constexpr size_t kEdx = 4;
constexpr size_t kEcx = 8;
constexpr size_t kEax = 12;
constexpr size_t kEdi = 16;
constexpr size_t kEsi = 20;
constexpr size_t kFlags = 24;
constexpr uint32_t kCarryFlag = 0x0001;
// The control code of the DOS device call (interrupt 21h, function 4400h and on).
constexpr uint32_t kDosIoctl = 1;
}  // namespace vwin32

using Vwin32Registers = std::array<uint8_t, vwin32::kRegisterBlockSize>;

class Vwin32Service {
 public:
  virtual ~Vwin32Service() = default;
  // "\\.\vwin32" with no access, no sharing, deleted on close; kInvalidHandle when there is none.
  virtual Handle Open() = 0;
  virtual bool Close(Handle handle) = 0;
  // Runs the call the registers describe; `parameters` is the block the call's DS:DX names (empty
  // for calls that take none) and is written back. False when the call itself fails; the
  // registers then say nothing.
  virtual bool Call(Handle handle, uint32_t controlCode, Vwin32Registers& registers, std::span<uint8_t> parameters) = 0;
};

// Without one installed nothing opens.
Vwin32Service& Vwin32();
void SetVwin32(std::shared_ptr<Vwin32Service> service);

// Telling every window of a device change (WM_DEVICECHANGE). This system's programs have none to
// tell: without a service installed a broadcast succeeds.
class DeviceBroadcastService {
 public:
  virtual ~DeviceBroadcastService() = default;
  // `record` is the broadcast record of the event (a volume's: 20 bytes).
  virtual bool Broadcast(uint32_t event, uint32_t flags, std::span<const uint8_t> record) = 0;
};

DeviceBroadcastService& DeviceBroadcasts();
void SetDeviceBroadcasts(std::shared_ptr<DeviceBroadcastService> service);

}  // namespace zql::platform
