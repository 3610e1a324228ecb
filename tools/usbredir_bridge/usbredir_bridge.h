// An emulated disk as a real USB mass-storage device to a real kernel: the usb-host side of
// QEMU's USB redirection protocol (usbredir, as QEMU's usb-redir device speaks it over a socket).
// The guest's kernel sees a bulk-only mass-storage device with the descriptors and strings the
// disk's controller presents; every command block it sends goes to the emulated controller as
// it came, vendor commands included.
//
// Only what a mass-storage device needs is served: control transfers on endpoint 0, the bulk
// endpoints 0x81 (in) and 0x02 (out). A disk pulled out of the station leaves the bus (a device
// disconnect, its transfer never answered); a command that never completes leaves its transfer
// unanswered until the host cancels it and resets the device; a disk that answers short ends
// its data early and says what it left unsent in the status wrapper; a slow disk answers one
// command late (AnswerLate). Packet ids are 32 bits until both sides' hellos have
// offered 64 (QEMU's xHCI needs them), then 64.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "flashsim/hub_tunnel.h"
#include "flashsim/station.h"

namespace zql::bridge {

// Packet types and capabilities of the protocol, as numbered by it.
namespace redir {
inline constexpr uint32_t kHello = 0;
inline constexpr uint32_t kDeviceConnect = 1;
inline constexpr uint32_t kDeviceDisconnect = 2;
inline constexpr uint32_t kReset = 3;
inline constexpr uint32_t kInterfaceInfo = 4;
inline constexpr uint32_t kEpInfo = 5;
inline constexpr uint32_t kSetConfiguration = 6;
inline constexpr uint32_t kGetConfiguration = 7;
inline constexpr uint32_t kConfigurationStatus = 8;
inline constexpr uint32_t kSetAltSetting = 9;
inline constexpr uint32_t kGetAltSetting = 10;
inline constexpr uint32_t kAltSettingStatus = 11;
inline constexpr uint32_t kCancelDataPacket = 21;
inline constexpr uint32_t kControlPacket = 100;
inline constexpr uint32_t kBulkPacket = 101;

inline constexpr uint32_t kCapConnectDeviceVersion = 1;
inline constexpr uint32_t kCapEpInfoMaxPacketSize = 4;
inline constexpr uint32_t kCap64BitIds = 5;
inline constexpr uint32_t kCap32BitBulkLength = 6;

inline constexpr uint8_t kStatusSuccess = 0;
inline constexpr uint8_t kStatusCancelled = 1;
inline constexpr uint8_t kStatusInval = 2;
inline constexpr uint8_t kStatusIoError = 3;
inline constexpr uint8_t kStatusStall = 4;

inline constexpr size_t kHeaderSize = 12;      // type, length, id: 32 bits each
inline constexpr size_t kLongIdHeaderSize = 16;  // the id in 64 bits
inline constexpr size_t kHelloVersionSize = 64;
inline constexpr size_t kControlHeaderSize = 10;
inline constexpr size_t kBulkHeaderSize = 8;        // without the high length bits
inline constexpr size_t kBulkLengthHighSize = 2;
// No packet of a mass-storage device comes near this; a peer that says more is not one.
inline constexpr uint32_t kMaxBody = 4u << 20;
}  // namespace redir

struct Frame {
  uint32_t type = 0;
  uint64_t id = 0;
  std::vector<uint8_t> body;  // the type's own header, then its data
};

// Cuts a byte stream into frames.
class FrameReader {
 public:
  // False once the stream cannot be the protocol (a frame longer than redir::kMaxBody): nothing
  // more is read from it.
  bool Feed(std::span<const uint8_t> bytes);
  std::optional<Frame> Next();
  bool Broken() const { return broken_; }
  // The frames after this one carry 64-bit ids.
  void UseLongIds(bool on) { longIds_ = on; }

 private:
  std::vector<uint8_t> pending_;
  bool longIds_ = false;
  size_t read_ = 0;
  bool broken_ = false;
};

std::vector<uint8_t> EncodeFrame(uint32_t type, uint64_t id, std::span<const uint8_t> body, bool longIds = false);

// One disk of a station, bridged. Not thread-safe: one connection's thread drives it.
class BridgedDisk {
 public:
  // `fullSpeed`: the device shows as a full-speed one (64-byte bulk packets), for a port behind
  // a full-speed hub such as QEMU's usb-hub; otherwise high speed.
  BridgedDisk(std::shared_ptr<flashsim::Station> station, size_t disk, bool fullSpeed = false);

  // What the bridge sends as the connection opens: its hello.
  std::vector<uint8_t> Greeting() const;
  // One frame from the guest; the bytes to send back (several frames, or none).
  std::vector<uint8_t> Handle(const Frame& frame);
  // Both hellos offered 64-bit ids: every frame after the hellos carries them.
  bool LongIds() const;

  // The mass-storage transport's state, for tests.
  enum class Stage { Command, DataOut, DataIn, Status };
  Stage CurrentStage() const { return stage_; }
  // The disk was pulled out and the device left the bus: nothing the guest sends is answered.
  bool Gone() const { return gone_; }

  // A slow stick: once a program has looked at the disk (its first vendor command, which the
  // kernel never sends), the next INQUIRY, the one the program sends as it looks again, is
  // answered `late` later, once. 0: never.
  void AnswerLate(std::chrono::milliseconds late) { late_ = late; }
  // How long the answer to the frame just handled must wait before it is sent (the connection's
  // thread waits, so only this disk is held); zero but for the late command. Taken once.
  std::chrono::milliseconds TakeHold() { return std::exchange(hold_, std::chrono::milliseconds{0}); }
  // Command wrappers taken since the connection opened.
  uint64_t CommandsTaken() const { return commandsTaken_; }

 private:
  void OnHello(const Frame& frame, std::vector<uint8_t>& out);
  void OnControl(const Frame& frame, std::vector<uint8_t>& out);
  void OnBulk(const Frame& frame, std::vector<uint8_t>& out);
  // The answer to a control request: its data, or nullopt to stall it.
  std::optional<std::vector<uint8_t>> ControlIn(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                                uint16_t length);
  std::optional<std::vector<uint8_t>> Descriptor(uint16_t value, uint16_t index, uint16_t length);
  bool BulkLengthHigh() const { return peerCaps_ >> redir::kCap32BitBulkLength & 1u; }
  void Command(std::span<const uint8_t> wrapper);
  void Run();
  void ResetTransport();
  void OnCancel(const Frame& frame, std::vector<uint8_t>& out);

  std::shared_ptr<flashsim::Station> station_;
  size_t disk_;
  flashsim::HubTunnel tunnel_;
  bool fullSpeed_;
  uint32_t peerCaps_ = 0;
  bool helloSeen_ = false;
  uint8_t configuration_ = 0;

  // The bulk-only transport: the command wrapper, the data and the status wrapper.
  Stage stage_ = Stage::Command;
  uint32_t tag_ = 0;
  uint32_t expected_ = 0;  // the wrapper's data length
  bool dataIn_ = false;
  uint8_t lun_ = 0;
  std::vector<uint8_t> cdb_;
  std::vector<uint8_t> data_;
  size_t moved_ = 0;       // of data_, sent or received
  uint8_t status_ = 0;     // of the status wrapper
  uint32_t residue_ = 0;
  // The command never completes: no transfer of it is answered until a reset.
  bool hung_ = false;
  // The transfer left waiting on a hung command, answered as cancelled when the host cancels it.
  std::optional<uint64_t> waitingId_;
  std::vector<uint8_t> waitingHeader_;
  bool gone_ = false;

  std::chrono::milliseconds late_{0};
  bool lateArmed_ = false;  // a vendor command came: the next INQUIRY is the late one
  bool lateDone_ = false;
  std::chrono::milliseconds hold_{0};
  uint64_t commandsTaken_ = 0;
};

}  // namespace zql::bridge
