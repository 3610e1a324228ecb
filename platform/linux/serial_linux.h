// Serial lines on Linux: termios on the device that the station's configuration gives each
// "COMn" ([Handler] COMn = /dev/ttyUSB0), /dev/ttyS<n-1> when it names none.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <termios.h>

#include "platform/serial_port.h"

namespace zql::platform {

inline constexpr const char* kSerialMapSection = "Handler";

// The device path of "COMn" (n from 1; case ignored); nullopt for a name that is not "COMn".
std::optional<std::filesystem::path> SerialDevicePath(const std::filesystem::path& configFile, std::string_view name);

// The terminal settings of a raw binary line made from `base` (what the device holds now);
// nullopt for settings termios cannot express (one and a half stop bits, an unknown baud rate,
// data bits other than 7 or 8).
std::optional<termios> SerialTermios(const termios& base, const SerialLineSettings& settings);

class LinuxSerial : public SerialService {
 public:
  explicit LinuxSerial(std::filesystem::path configFile) : configFile_(std::move(configFile)) {}
  ~LinuxSerial() override;

  SerialHandle Open(std::string_view name) override;
  bool Close(SerialHandle handle) override;
  bool Configure(SerialHandle handle, const SerialLineSettings& settings) override;
  bool SetTimeouts(SerialHandle handle, const SerialTimeouts& timeouts) override;
  bool SetModemLines(SerialHandle handle, bool dtr, bool rts) override;
  bool Purge(SerialHandle handle) override;
  bool Read(SerialHandle handle, std::span<uint8_t> out, size_t& got) override;
  bool WaitReadable(SerialHandle handle, uint32_t timeoutMs) override;
  bool Write(SerialHandle handle, std::span<const uint8_t> data, size_t& sent) override;

  // Opens a device path directly (the pseudo-terminal of a test).
  SerialHandle OpenPath(const std::filesystem::path& device);

 private:
  struct Line {
    int fd = -1;
    SerialTimeouts timeouts;
  };
  std::optional<Line> Find(SerialHandle handle);

  std::filesystem::path configFile_;
  std::mutex mu_;
  std::map<SerialHandle, Line> lines_;
  SerialHandle next_ = 1;
};

}  // namespace zql::platform
