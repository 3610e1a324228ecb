// In-memory serial lines for tests and demo runs: each "COMn" has a far end that the test (or a
// simulated handler) holds; what the program writes there the far end reads, and the other way
// round. Write time-outs pass on the injected clock.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/serial_port.h"

namespace zql::platform {

// The far end of one line, and what the program did to the line.
class SerialPeer {
 public:
  // Bytes for the program to read.
  void Send(std::string_view bytes);
  // What the program has written since the last call.
  std::string TakeReceived();

  // While stalled the program's writes wait out their time-out and fail, sending nothing.
  void SetStalled(bool stalled);
  // The next `count` writes of the program fail at once (a line error), sending nothing.
  void FailNextWrites(int count);

  bool IsOpen() const;
  SerialLineSettings Settings() const;
  SerialTimeouts Timeouts() const;
  bool Dtr() const;
  bool Rts() const;
  int Purges() const;
  int WriteAttempts() const;

 private:
  friend class SerialPairService;
  mutable std::mutex mu_;
  std::condition_variable arrived_;  // bytes for the program, or the line closed
  std::string toProgram_;
  std::string fromProgram_;
  bool open_ = false;
  bool stalled_ = false;
  int failWrites_ = 0;
  SerialLineSettings settings_;
  SerialTimeouts timeouts_;
  bool dtr_ = false;
  bool rts_ = false;
  int purges_ = 0;
  int writeAttempts_ = 0;
};

class SerialPairService : public SerialService {
 public:
  // Makes the line "COMn" exist (Open fails for any other name) and returns its far end.
  std::shared_ptr<SerialPeer> AddLine(std::string_view name);

  SerialHandle Open(std::string_view name) override;
  bool Close(SerialHandle handle) override;
  bool Configure(SerialHandle handle, const SerialLineSettings& settings) override;
  bool SetTimeouts(SerialHandle handle, const SerialTimeouts& timeouts) override;
  bool SetModemLines(SerialHandle handle, bool dtr, bool rts) override;
  bool Purge(SerialHandle handle) override;
  bool Read(SerialHandle handle, std::span<uint8_t> out, size_t& got) override;
  bool WaitReadable(SerialHandle handle, uint32_t timeoutMs) override;
  bool Write(SerialHandle handle, std::span<const uint8_t> data, size_t& sent) override;

 private:
  std::shared_ptr<SerialPeer> Find(SerialHandle handle);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SerialPeer>> lines_;
  std::map<SerialHandle, std::shared_ptr<SerialPeer>> open_;
  SerialHandle next_ = 1;
};

}  // namespace zql::platform
