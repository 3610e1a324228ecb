// The serial service: "COMn" lines as the production tool drives a test handler over them.
// Backends: termios on Linux (platform/linux/serial_linux.h) and an in-memory pair of ends for
// tests and demo runs (platform/serial_pair.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zql::platform {

using SerialHandle = uint32_t;
constexpr SerialHandle kInvalidSerial = 0xFFFFFFFFu;

enum class StopBits { One, OneAndHalf, Two };
enum class Parity { None, Odd, Even };

// Raw binary lines: no flow control of either kind, parity checked only when there is one.
struct SerialLineSettings {
  uint32_t baud = 9600;
  int dataBits = 8;  // 7 or 8
  StopBits stopBits = StopBits::One;
  Parity parity = Parity::None;
};

// A read never waits: it returns what has arrived. A write may take perByte x length + constant
// milliseconds before it gives up.
struct SerialTimeouts {
  uint32_t writePerByteMs = 0;
  uint32_t writeConstantMs = 0;
};

class SerialService {
 public:
  virtual ~SerialService() = default;
  // "COM1", "COM2", ...; kInvalidSerial when the line does not exist or cannot be opened.
  virtual SerialHandle Open(std::string_view name) = 0;
  virtual bool Close(SerialHandle handle) = 0;
  // False for settings the line cannot take.
  virtual bool Configure(SerialHandle handle, const SerialLineSettings& settings) = 0;
  virtual bool SetTimeouts(SerialHandle handle, const SerialTimeouts& timeouts) = 0;
  virtual bool SetModemLines(SerialHandle handle, bool dtr, bool rts) = 0;
  // Drops what waits in both directions.
  virtual bool Purge(SerialHandle handle) = 0;
  // What has arrived, at most out.size() bytes, into `out`; `got` is the count. False on an
  // invalid handle or a failed line.
  virtual bool Read(SerialHandle handle, std::span<uint8_t> out, size_t& got) = 0;
  // Waits until bytes have arrived or `timeoutMs` has passed, whichever comes first, so that a
  // reader needs no poll period of its own. True when a Read would now find bytes, or when it
  // would fail (an invalid handle, a failed or closed line) and so should be called to tell;
  // false when the time passed with nothing to read. The time is real: the line's bytes do not
  // come on the injected clock.
  virtual bool WaitReadable(SerialHandle handle, uint32_t timeoutMs) = 0;
  // False when the bytes could not all be sent within the write time-out; `sent` tells how many were.
  virtual bool Write(SerialHandle handle, std::span<const uint8_t> data, size_t& sent) = 0;
};

// Without a station and before a backend is installed, no line exists.
SerialService& Serial();
void SetSerial(std::shared_ptr<SerialService> service);

}  // namespace zql::platform
