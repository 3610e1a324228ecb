/*
 * Presents one disk of a simulated station to a usbredir guest as a USB mass-storage stick.
 * FrameReader cuts the received bytes into frames; Handle takes one frame at a time and returns
 * the encoded answers, if there are any. The first hello settles the shared capabilities, which
 * from then on decide the id width and some body sizes. Bulk transfers drive a state machine:
 * Command, then DataOut or DataIn where data is due, then Status, with ResetTransport leading back
 * to Command. A command that does not complete leaves reads waiting, and a lost disk ends
 * everything with a disconnect.
 */
#include "tools/usbredir_bridge/usbredir_bridge.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "platform/bytes.h"

namespace zql::bridge {

namespace {

constexpr char kVersion[] = "zql-usbredir-bridge";
// What the bridge offers; each is used only where the guest offers it too.
constexpr uint32_t kOwnCaps = 1u << redir::kCapConnectDeviceVersion | 1u << redir::kCapEpInfoMaxPacketSize |
                              1u << redir::kCap64BitIds | 1u << redir::kCap32BitBulkLength;

// The device as the host sees it on the bus.
constexpr uint8_t kSpeedFull = 1;
constexpr uint8_t kSpeedHigh = 2;
constexpr uint8_t kClassPerInterface = 0;
constexpr uint8_t kClassMassStorage = 0x08;
constexpr uint8_t kSubclassScsi = 0x06;
constexpr uint8_t kProtocolBulkOnly = 0x50;
constexpr uint16_t kDeviceVersionBcd = 0x0100;
constexpr uint16_t kUsbVersionBcd = 0x0200;
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint16_t kBulkMaxPacket = 512;
constexpr uint16_t kFullSpeedBulkMaxPacket = 64;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr size_t kEndpointMaxPacketOffset = 4;
constexpr uint8_t kEp0MaxPacket = 64;
constexpr uint8_t kTypeControl = 0;
constexpr uint8_t kTypeBulk = 2;
constexpr uint8_t kTypeInvalid = 255;
constexpr size_t kEndpointSlots = 32;
constexpr size_t kInterfaceSlots = 32;

// Endpoint address to the protocol's slot: OUT endpoints 0-15, IN endpoints 16-31.
size_t EndpointSlot(uint8_t address) { return (address & 0x0F) | ((address & 0x80) >> 3); }

// Standard and class requests.
constexpr uint8_t kRequestGetStatus = 0x00;
constexpr uint8_t kRequestClearFeature = 0x01;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint8_t kRequestMassStorageReset = 0xFF;
constexpr uint8_t kRequestGetMaxLun = 0xFE;
constexpr uint8_t kRequestTypeDirectionIn = 0x80;
constexpr uint8_t kRequestTypeMask = 0x60;
constexpr uint8_t kRequestTypeStandard = 0x00;
constexpr uint8_t kRequestTypeClass = 0x20;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorString = 3;
constexpr size_t kDeviceDescriptorSize = 18;
constexpr uint16_t kLanguageUsEnglish = 0x0409;
constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;
// SCSI: the operation codes from here up are the vendor's own; the kernel sends none of them.
constexpr uint8_t kFirstVendorOpcode = 0xC0;
constexpr uint8_t kOpInquiry = 0x12;
// A descriptor states its own length in one byte: 126 characters give 2 + 2 * 126 = 254, while 127
// would give 256 and wrap to 0.
constexpr size_t kMaxStringChars = 126;

// The bulk-only transport's wrappers.
constexpr size_t kCommandWrapperSize = 31;
constexpr size_t kStatusWrapperSize = 13;
constexpr uint32_t kCommandSignature = 0x43425355;
constexpr uint32_t kStatusSignature = 0x53425355;
constexpr size_t kCbwTag = 4;
constexpr size_t kCbwLength = 8;
constexpr size_t kCbwFlags = 12;
constexpr size_t kCbwLun = 13;
constexpr size_t kCbwCdbLength = 14;
constexpr size_t kCbwCdb = 15;
// The command block starts at offset 15, so its 16 bytes end exactly at the wrapper's 31.
constexpr size_t kMaxCdb = 16;
constexpr uint8_t kCbwFlagIn = 0x80;
constexpr size_t kCswTag = 4;
constexpr size_t kCswResidue = 8;
constexpr size_t kCswStatus = 12;
constexpr uint8_t kCswPassed = 0;
constexpr uint8_t kCswFailed = 1;
// A transfer a kernel never asks of one command; a wrapper that does is failed unrun.
constexpr uint32_t kMaxTransfer = 16u << 20;

void AppendFrame(std::vector<uint8_t>& out, uint32_t type, uint64_t id, std::span<const uint8_t> body, bool longIds) {
  const std::vector<uint8_t> frame = EncodeFrame(type, id, body, longIds);
  out.insert(out.end(), frame.begin(), frame.end());
}

// Widens each byte of the text to one UTF-16 unit, so "AB" becomes 6, 3, 'A', 0, 'B', 0. The cast
// to unsigned keeps bytes from 0x80 up from being sign-extended. Empty text gives the bare
// two-byte header.
std::vector<uint8_t> StringDescriptor(const std::string& text) {
  const size_t chars = std::min(text.size(), kMaxStringChars);
  std::vector<uint8_t> d(2 + 2 * chars);
  d[0] = static_cast<uint8_t>(d.size());
  d[1] = kDescriptorString;
  for (size_t i = 0; i < chars; ++i) PutLe16(d.data() + 2 + 2 * i, static_cast<uint8_t>(text[i]));
  return d;
}

// Strips padding at the end only; spaces inside the text stay, and a field of nothing but padding
// becomes empty.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace

// Takes any slice of the stream, whether it holds part of a frame or several. Returns false once
// Next has met an oversized frame: the start of the following frame can no longer be found, so the
// stream is given up.
bool FrameReader::Feed(std::span<const uint8_t> bytes) {
  if (broken_) return false;
  if (read_ > 0 && read_ == pending_.size()) {
    pending_.clear();
    read_ = 0;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  return true;
}

// Gives one frame per call and nothing when more bytes are needed, so call it repeatedly after
// each Feed until it comes back empty. An empty result also covers a broken stream; Feed's return
// value tells the two apart.
std::optional<Frame> FrameReader::Next() {
  if (broken_) return std::nullopt;
  const size_t left = pending_.size() - read_;
  // The width is looked up for each frame, so longIds_ must change between the peer's hello and
  // the frame after it. With the wrong width the body would be taken from four bytes off and all
  // later frames would be misread.
  const size_t header = longIds_ ? redir::kLongIdHeaderSize : redir::kHeaderSize;
  constexpr size_t kLengthEnd = 8;  // type and length: enough to refuse a frame too long
  if (left < kLengthEnd) return std::nullopt;
  const uint8_t* at = pending_.data() + read_;
  const uint32_t length = GetLe32(at + 4);
  // Checked before the rest of the frame has arrived, so a huge announced length is refused at
  // once instead of being buffered for.
  if (length > redir::kMaxBody) {
    broken_ = true;
    return std::nullopt;
  }
  // The order matters: left - header is unsigned and would wrap if the header were not complete.
  // With a 12-byte header, a 5-byte body and 14 bytes buffered, 2 < 5 means wait; nothing is
  // consumed.
  if (left < header || left - header < length) return std::nullopt;
  Frame frame;
  frame.type = GetLe32(at);
  frame.id = longIds_ ? GetLe64(at + 8) : GetLe32(at + 8);
  // The body is copied out because pending_ may be cleared just below, or moved by the next Feed.
  frame.body.assign(at + header, at + header + length);
  read_ += header + length;
  if (read_ == pending_.size()) {
    pending_.clear();
    read_ = 0;
  }
  return frame;
}

// Layout is type, body length, id, body, with the integers little-endian. The length counts the
// body alone. Without long ids only the low 32 bits of the id are sent.
std::vector<uint8_t> EncodeFrame(uint32_t type, uint64_t id, std::span<const uint8_t> body, bool longIds) {
  const size_t header = longIds ? redir::kLongIdHeaderSize : redir::kHeaderSize;
  std::vector<uint8_t> frame(header + body.size());
  PutLe32(frame.data(), type);
  PutLe32(frame.data() + 4, static_cast<uint32_t>(body.size()));
  if (longIds) {
    PutLe64(frame.data() + 8, id);
  } else {
    PutLe32(frame.data() + 8, static_cast<uint32_t>(id));
  }
  std::copy(body.begin(), body.end(), frame.begin() + static_cast<std::ptrdiff_t>(header));
  return frame;
}

// False until the peer's hello has been handled; after that both sides must have offered 64-bit
// ids.
bool BridgedDisk::LongIds() const { return helloSeen_ && (peerCaps_ & kOwnCaps) >> redir::kCap64BitIds & 1u; }

// The tunnel is set up from the member station_, as the parameter has been moved from by then.
// This relies on station_ being declared before tunnel_ in the class.
BridgedDisk::BridgedDisk(std::shared_ptr<flashsim::Station> station, size_t disk, bool fullSpeed)
    : station_(std::move(station)),
      disk_(disk),
      tunnel_(station_->config().disks.at(disk).usbStringFf),
      fullSpeed_(fullSpeed) {}

// The version text is copied without its terminator into a zeroed field, so the rest of the field
// pads it. The capability word follows the field.
std::vector<uint8_t> BridgedDisk::Greeting() const {
  std::vector<uint8_t> hello(redir::kHelloVersionSize + 4, 0);
  std::memcpy(hello.data(), kVersion, sizeof(kVersion) - 1);
  PutLe32(hello.data() + redir::kHelloVersionSize, kOwnCaps);
  return EncodeFrame(redir::kHello, 0, hello);
}

// Answers are collected in out and handed back together, in sending order. An empty result is
// normal: a reset, an unknown type, a packet too short for its header or a read left waiting
// yields no frame. After the disconnect has been sent, every later frame is ignored.
std::vector<uint8_t> BridgedDisk::Handle(const Frame& frame) {
  std::vector<uint8_t> out;
  if (gone_) return out;
  switch (frame.type) {
    case redir::kHello:
      OnHello(frame, out);
      break;
    case redir::kReset:
      ResetTransport();
      break;
    case redir::kSetConfiguration: {
      // An empty body keeps the current configuration, and the answer reports whichever value is
      // then in force.
      if (!frame.body.empty()) configuration_ = frame.body[0];
      ResetTransport();
      const uint8_t status[2] = {redir::kStatusSuccess, configuration_};
      AppendFrame(out, redir::kConfigurationStatus, frame.id, status, LongIds());
      break;
    }
    case redir::kGetConfiguration: {
      const uint8_t status[2] = {redir::kStatusSuccess, configuration_};
      AppendFrame(out, redir::kConfigurationStatus, frame.id, status, LongIds());
      break;
    }
    case redir::kSetAltSetting:
    case redir::kGetAltSetting: {
      const uint8_t interface = frame.body.empty() ? 0 : frame.body[0];
      // The one interface is 0 and has only setting 0. A set request of {0, 1} or any request for
      // interface 1 is therefore answered as invalid, while a set request that names no setting
      // counts as setting 0.
      const bool known = interface == 0 && (frame.type == redir::kGetAltSetting || frame.body.size() < 2 ||
                                            frame.body[1] == 0);
      const uint8_t status[3] = {known ? redir::kStatusSuccess : redir::kStatusInval, interface, 0};
      AppendFrame(out, redir::kAltSettingStatus, frame.id, status, LongIds());
      break;
    }
    case redir::kControlPacket:
      OnControl(frame, out);
      break;
    case redir::kBulkPacket:
      OnBulk(frame, out);
      break;
    case redir::kCancelDataPacket:
      OnCancel(frame, out);
      break;
    default:
      break;  // filters, iso and interrupt: nothing to do
  }
  if (gone_) {
    // As a pulled stick: the bus loses the device; what it was doing is never answered.
    out.clear();
    // Run sets gone_ in the middle of handling a bulk packet, which then still appends its usual
    // reply; that reply is dropped so the disconnect is the only frame sent.
    AppendFrame(out, redir::kDeviceDisconnect, 0, {}, LongIds());
  }
  return out;
}

void BridgedDisk::OnCancel(const Frame& frame, std::vector<uint8_t>& out) {
  // A cancel of a packet answered already needs nothing; the waiting one is answered cancelled,
  // so the guest's side forgets it.
  if (!waitingId_ || *waitingId_ != frame.id) return;
  // The kept header already holds the endpoint and the other fields the guest sent, so only status
  // and length change. hung_ stays set: further reads also wait until ResetTransport runs.
  std::vector<uint8_t> reply = std::exchange(waitingHeader_, {});
  waitingId_.reset();
  reply[1] = redir::kStatusCancelled;
  PutLe16(reply.data() + 2, 0);
  if (BulkLengthHigh()) PutLe16(reply.data() + 8, 0);
  AppendFrame(out, redir::kBulkPacket, frame.id, reply, LongIds());
}

// Runs once; a repeated hello changes nothing, so the id width cannot change in mid-stream.
// helloSeen_ is set first because LongIds depends on it, and the frames sent from here on already
// use the agreed width. Interface and endpoint information go out before the connect, since the
// guest needs them when the device appears.
void BridgedDisk::OnHello(const Frame& frame, std::vector<uint8_t>& out) {
  if (helloSeen_) return;
  helloSeen_ = true;
  if (frame.body.size() >= redir::kHelloVersionSize + 4) peerCaps_ = GetLe32(frame.body.data() + redir::kHelloVersionSize);
  const uint32_t both = peerCaps_ & kOwnCaps;

  // A count, then four arrays of 32 bytes: number, class, subclass and protocol. Slot 0 of each
  // describes the single interface, at offsets 4, 36, 68 and 100; its number is 0 and needs no
  // write.
  std::vector<uint8_t> interfaces(4 + 4 * kInterfaceSlots, 0);
  PutLe32(interfaces.data(), 1);
  interfaces[4 + kInterfaceSlots] = kClassMassStorage;
  interfaces[4 + 2 * kInterfaceSlots] = kSubclassScsi;
  interfaces[4 + 3 * kInterfaceSlots] = kProtocolBulkOnly;
  AppendFrame(out, redir::kInterfaceInfo, 0, interfaces, LongIds());

  const bool maxPacket = both >> redir::kCapEpInfoMaxPacketSize & 1u;
  // Three byte arrays of 32 slots hold type, interval and interface, 96 bytes in all. The 16-bit
  // packet sizes follow only if both sides know them, making 160. Endpoint 0x81 is slot 1 + 16 =
  // 17, so its size lies at 96 + 34 = 130.
  std::vector<uint8_t> endpoints(3 * kEndpointSlots + (maxPacket ? 2 * kEndpointSlots : 0), 0);
  std::fill_n(endpoints.begin(), kEndpointSlots, kTypeInvalid);
  endpoints[EndpointSlot(0x00)] = kTypeControl;
  endpoints[EndpointSlot(0x80)] = kTypeControl;
  endpoints[EndpointSlot(kEndpointIn)] = kTypeBulk;
  endpoints[EndpointSlot(kEndpointOut)] = kTypeBulk;
  if (maxPacket) {
    uint8_t* sizes = endpoints.data() + 3 * kEndpointSlots;
    PutLe16(sizes + 2 * EndpointSlot(0x00), kEp0MaxPacket);
    PutLe16(sizes + 2 * EndpointSlot(0x80), kEp0MaxPacket);
    const uint16_t bulk = fullSpeed_ ? kFullSpeedBulkMaxPacket : kBulkMaxPacket;
    PutLe16(sizes + 2 * EndpointSlot(kEndpointIn), bulk);
    PutLe16(sizes + 2 * EndpointSlot(kEndpointOut), bulk);
  }
  AppendFrame(out, redir::kEpInfo, 0, endpoints, LongIds());

  const flashsim::Disk::Identity id = station_->disk(disk_).Presented();
  const bool version = both >> redir::kCapConnectDeviceVersion & 1u;
  // The body's length must match the agreed capabilities: the two version bytes are left out, not
  // zeroed, for a peer that does not know them.
  std::vector<uint8_t> connect(version ? 10 : 8, 0);
  connect[0] = fullSpeed_ ? kSpeedFull : kSpeedHigh;
  connect[1] = kClassPerInterface;
  PutLe16(connect.data() + 4, id.usbVendorId);
  PutLe16(connect.data() + 6, id.usbProductId);
  if (version) PutLe16(connect.data() + 8, kDeviceVersionBcd);
  AppendFrame(out, redir::kDeviceConnect, 0, connect, LongIds());
}

// The high byte of value is the descriptor type and the low byte its number, so 0x0302 asks for
// the product string. The descriptors built here are returned whole, and OnControl cuts them to
// the requested length. No value means the request stalls.
std::optional<std::vector<uint8_t>> BridgedDisk::Descriptor(uint16_t value, uint16_t index, uint16_t length) {
  const uint8_t type = static_cast<uint8_t>(value >> 8);
  const uint8_t number = static_cast<uint8_t>(value);
  if (type == kDescriptorDevice) {
    const flashsim::Disk::Identity id = station_->disk(disk_).Presented();
    std::vector<uint8_t> d(kDeviceDescriptorSize, 0);
    d[0] = kDeviceDescriptorSize;
    d[1] = kDescriptorDevice;
    PutLe16(d.data() + 2, kUsbVersionBcd);
    d[7] = kEp0MaxPacket;
    PutLe16(d.data() + 8, id.usbVendorId);
    PutLe16(d.data() + 10, id.usbProductId);
    PutLe16(d.data() + 12, kDeviceVersionBcd);
    d[14] = kStringManufacturer;
    d[15] = kStringProduct;
    d[16] = kStringSerial;
    d[17] = 1;  // configurations
    return d;
  }
  if (type == kDescriptorString && number <= kStringSerial) {
    if (number == 0) {
      std::vector<uint8_t> d(4);
      d[0] = 4;
      d[1] = kDescriptorString;
      PutLe16(d.data() + 2, kLanguageUsEnglish);
      return d;
    }
    const flashsim::Disk::Identity id = station_->disk(disk_).Presented();
    if (number == kStringManufacturer) return StringDescriptor(Trimmed(id.vendor));
    if (number == kStringProduct) return StringDescriptor(Trimmed(id.product));
    std::string serial = station_->disk(disk_).UsbSerial();
    // A disk without a serial gets one from its position, so the first is ZQL1 and several such
    // disks still differ.
    if (serial.empty()) serial = "ZQL" + std::to_string(disk_ + 1);
    return StringDescriptor(serial);
  }
  // The configuration, the private string and the older firmware's tunnel, as the disk answers
  // them on its hub port.
  std::vector<uint8_t> answer(length);
  auto run = [&](std::span<const uint8_t> cdb, flashsim::DataDirection direction, uint8_t* data, uint32_t size) {
    return station_->Execute(disk_, std::nullopt, cdb, direction, data, size);
  };
  // The tunnel may write at most length bytes into answer, and run lets it send SCSI commands to
  // this same disk.
  auto done = tunnel_.Request({value, index, length}, answer, run);
  if (!done) return std::nullopt;
  answer.resize(std::min(*done, answer.size()));
  if (fullSpeed_ && type == kDescriptorConfiguration) {
    // The disk describes its high-speed endpoints; at full speed a bulk packet is 64 bytes.
    for (size_t at = 0; at + 1 < answer.size() && answer[at] != 0; at += answer[at]) {
      // Each step advances by the descriptor's own length byte, and a zero length ends the walk,
      // which would otherwise never move on. The size field is two bytes, so both must lie inside
      // an answer cut short. After two 9-byte descriptors an endpoint starts at 18 and bytes 22
      // and 23 are rewritten.
      if (answer[at + 1] == kDescriptorEndpoint && at + kEndpointMaxPacketOffset + 1 < answer.size()) {
        PutLe16(answer.data() + at + kEndpointMaxPacketOffset, kFullSpeedBulkMaxPacket);
      }
    }
  }
  return answer;
}

// Covers the requests that return data; whatever has no case here gives no value, which OnControl
// turns into a stall.
std::optional<std::vector<uint8_t>> BridgedDisk::ControlIn(uint8_t requestType, uint8_t request, uint16_t value,
                                                           uint16_t index, uint16_t length) {
  const uint8_t kind = requestType & kRequestTypeMask;
  if (kind == kRequestTypeStandard && request == kRequestGetDescriptor) return Descriptor(value, index, length);
  if (kind == kRequestTypeStandard && request == kRequestGetStatus) return std::vector<uint8_t>(2, 0);
  if (kind == kRequestTypeClass && request == kRequestGetMaxLun) {
    // The request wants the highest unit number, not the count, so a disk with one unit answers 0.
    return std::vector<uint8_t>(1, static_cast<uint8_t>(station_->LunCount(disk_) - 1));
  }
  return std::nullopt;
}

// The reply starts as a copy of the request's header, so the guest gets its own fields back with
// status and length filled in.
void BridgedDisk::OnControl(const Frame& frame, std::vector<uint8_t>& out) {
  if (frame.body.size() < redir::kControlHeaderSize) return;
  std::vector<uint8_t> reply(frame.body.begin(), frame.body.begin() + redir::kControlHeaderSize);
  const uint8_t request = reply[1];
  const uint8_t requestType = reply[2];
  const uint16_t value = GetLe16(reply.data() + 4);
  const uint16_t index = GetLe16(reply.data() + 6);
  const uint16_t length = GetLe16(reply.data() + 8);
  uint8_t& status = reply[3];
  if (requestType & kRequestTypeDirectionIn) {
    auto answer = ControlIn(requestType, request, value, index, length);
    if (!answer) {
      status = redir::kStatusStall;
      PutLe16(reply.data() + 8, 0);
    } else {
      // A host may ask for less than there is, such as the first 8 bytes of the 18-byte device
      // descriptor; it gets just that many.
      answer->resize(std::min<size_t>(answer->size(), length));
      // status refers to a byte inside reply, so it has to be written before the insert below,
      // which may move the buffer.
      status = redir::kStatusSuccess;
      PutLe16(reply.data() + 8, static_cast<uint16_t>(answer->size()));
      reply.insert(reply.end(), answer->begin(), answer->end());
    }
  } else {
    const uint8_t kind = requestType & kRequestTypeMask;
    const bool reset = kind == kRequestTypeClass && request == kRequestMassStorageReset;
    // A halt cleared on a bulk endpoint ends the recovery after a stalled transfer.
    const bool clearHalt = kind == kRequestTypeStandard && request == kRequestClearFeature;
    // Only the class reset touches the transport. A stall here belongs to a single transfer and
    // leaves no halt behind, so clearing one is merely acknowledged.
    if (reset) ResetTransport();
    status = reset || clearHalt ? redir::kStatusSuccess : redir::kStatusStall;
  }
  AppendFrame(out, redir::kControlPacket, frame.id, reply, LongIds());
}

// Serves both as recovery and as the normal end of a command after its status has been sent. A
// waiting read is forgotten without an answer. The configuration, gone_ and the late_ bookkeeping
// survive.
void BridgedDisk::ResetTransport() {
  stage_ = Stage::Command;
  data_.clear();
  moved_ = 0;
  hung_ = false;
  waitingId_.reset();
  waitingHeader_.clear();
}

// Expects a wrapper whose size and signature OnBulk has checked, since it reads fixed offsets
// without testing them. It runs the command at once unless data must come from the host first.
void BridgedDisk::Command(std::span<const uint8_t> wrapper) {
  tag_ = GetLe32(wrapper.data() + kCbwTag);
  expected_ = GetLe32(wrapper.data() + kCbwLength);
  dataIn_ = (wrapper[kCbwFlags] & kCbwFlagIn) != 0;
  lun_ = wrapper[kCbwLun] & 0x0F;
  // The mask allows up to 31, more than the wrapper can hold, so the length is also capped at 16
  // to stay inside it.
  const size_t cdbLength = std::min<size_t>(wrapper[kCbwCdbLength] & 0x1F, kMaxCdb);
  cdb_.assign(wrapper.begin() + kCbwCdb, wrapper.begin() + kCbwCdb + cdbLength);
  ++commandsTaken_;
  // With a delay configured, a vendor command arms it and the next INQUIRY puts it into hold_,
  // once for this object's lifetime. After 0xC1, 0x12, 0x12 only the first INQUIRY is affected.
  // Nothing waits here; the value is only recorded.
  if (late_.count() > 0 && !lateDone_ && !cdb_.empty()) {
    if (cdb_[0] >= kFirstVendorOpcode) {
      lateArmed_ = true;
    } else if (lateArmed_ && cdb_[0] == kOpInquiry) {
      hold_ = late_;
      lateDone_ = true;
    }
  }
  moved_ = 0;
  residue_ = 0;
  // Tested before data_ is sized, so the host's number cannot force a larger allocation; exactly
  // 16 MiB still passes. The whole length is reported as residue because no byte was moved.
  if (cdbLength == 0 || expected_ > kMaxTransfer) {
    data_.clear();
    status_ = kCswFailed;
    residue_ = expected_;
    stage_ = Stage::Status;
    return;
  }
  data_.assign(expected_, 0);
  if (expected_ != 0 && !dataIn_) {
    stage_ = Stage::DataOut;
    return;
  }
  // For a read the complete answer is in data_ before the host asks for any of it; OnBulk then
  // deals it out in pieces.
  Run();
  stage_ = expected_ != 0 ? Stage::DataIn : Stage::Status;
}

// Hands the gathered command to the disk in one go, with data_ as source or target, and leaves
// status_ and residue_ for the status wrapper. No result at all means the disk is gone; a result
// that is not completed means it hangs, and then neither field is updated.
void BridgedDisk::Run() {
  const flashsim::DataDirection direction = expected_ == 0 ? flashsim::DataDirection::None
                                            : dataIn_      ? flashsim::DataDirection::In
                                                           : flashsim::DataDirection::Out;
  auto result = station_->Execute(disk_, std::nullopt, cdb_, direction, expected_ != 0 ? data_.data() : nullptr,
                                  expected_, lun_);
  if (!result) {
    gone_ = true;
    return;
  }
  if (!result->completed) {
    hung_ = true;
    return;
  }
  const bool good = result->status == flashsim::kStatusGood;
  status_ = good ? kCswPassed : kCswFailed;
  residue_ = 0;
  if (!good && dataIn_) {
    // Nothing of a failed read is the disk's answer.
    std::fill(data_.begin(), data_.end(), uint8_t{0});
  } else if (good && dataIn_) {
    // The data ends early with a short packet; the status wrapper says what did not come.
    residue_ = std::min(result->residue, expected_);
    data_.resize(expected_ - residue_);
  }
}

// Moves the transport one step per packet. The OUT endpoint takes wrappers and write data, the IN
// endpoint gives read data and then the status; any other endpoint stalls without disturbing the
// command in progress.
void BridgedDisk::OnBulk(const Frame& frame, std::vector<uint8_t>& out) {
  const size_t headerSize = redir::kBulkHeaderSize + (BulkLengthHigh() ? redir::kBulkLengthHighSize : 0);
  if (frame.body.size() < headerSize) return;
  std::vector<uint8_t> reply(frame.body.begin(), frame.body.begin() + headerSize);
  const uint8_t endpoint = reply[0];
  uint32_t length = GetLe16(reply.data() + 2);
  // The header carries the low 16 bits and, where agreed, the high 16 bits further on: high 1 and
  // low 0 ask for 65536 bytes.
  if (BulkLengthHigh()) length |= static_cast<uint32_t>(GetLe16(reply.data() + 8)) << 16;
  auto setLength = [&](uint32_t n) {
    PutLe16(reply.data() + 2, static_cast<uint16_t>(n));
    if (BulkLengthHigh()) PutLe16(reply.data() + 8, static_cast<uint16_t>(n >> 16));
  };
  uint8_t& status = reply[1];
  status = redir::kStatusSuccess;
  std::span<const uint8_t> payload(frame.body.data() + headerSize, frame.body.size() - headerSize);

  if (endpoint == kEndpointOut) {
    if (stage_ == Stage::Command && payload.size() == kCommandWrapperSize &&
        GetLe32(payload.data()) == kCommandSignature) {
      Command(payload);
    } else if (stage_ == Stage::DataOut) {
      // Write data may arrive in several packets, and the command runs only when all of it is
      // there. With 1024 expected, a first packet of 512 just advances moved_ and the second one
      // triggers Run. A hang does not show in this packet's answer but in the status read that
      // follows.
      const size_t take = std::min(payload.size(), data_.size() - moved_);
      std::copy_n(payload.begin(), take, data_.begin() + static_cast<std::ptrdiff_t>(moved_));
      moved_ += take;
      if (moved_ == data_.size()) {
        Run();
        stage_ = Stage::Status;
      }
    } else {
      status = redir::kStatusStall;  // not a wrapper where one belongs: the host recovers
      ResetTransport();
    }
    setLength(status == redir::kStatusSuccess ? static_cast<uint32_t>(payload.size()) : 0);
    AppendFrame(out, redir::kBulkPacket, frame.id, reply, LongIds());
    return;
  }
  if (endpoint != kEndpointIn) {
    status = redir::kStatusStall;
    setLength(0);
    AppendFrame(out, redir::kBulkPacket, frame.id, reply, LongIds());
    return;
  }
  if (hung_) {
    // The host's time-out cancels this transfer and resets the device.
    waitingId_ = frame.id;
    // Only the header is kept, as OnCancel needs nothing more to build its answer. No frame is
    // sent for this packet now.
    waitingHeader_ = std::move(reply);
    return;
  }
  std::vector<uint8_t> data;
  if (stage_ == Stage::DataIn) {
    const size_t give = std::min<size_t>(length, data_.size() - moved_);
    data.assign(data_.begin() + static_cast<std::ptrdiff_t>(moved_),
                data_.begin() + static_cast<std::ptrdiff_t>(moved_ + give));
    moved_ += give;
    // This also covers a read that returned nothing: the first request gets an empty packet, and
    // the next one gets the status.
    if (moved_ == data_.size()) stage_ = Stage::Status;
  } else if (stage_ == Stage::Status && length >= kStatusWrapperSize) {
    // The tag repeats the one from the command wrapper, which is how the host matches the two. A
    // request for fewer than 13 bytes stalls instead and leaves the stage as it is, so the status
    // can still be fetched.
    data.assign(kStatusWrapperSize, 0);
    PutLe32(data.data(), kStatusSignature);
    PutLe32(data.data() + kCswTag, tag_);
    PutLe32(data.data() + kCswResidue, residue_);
    data[kCswStatus] = status_;
    ResetTransport();
  } else {
    status = redir::kStatusStall;
  }
  setLength(static_cast<uint32_t>(data.size()));
  // Appended last, because status and the length are written into the header through reply's
  // current buffer.
  reply.insert(reply.end(), data.begin(), data.end());
  AppendFrame(out, redir::kBulkPacket, frame.id, reply, LongIds());
}

}  // namespace zql::bridge
