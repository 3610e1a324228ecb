/*
 * Keeps the process's one serial service behind a mutex and hands it out by reference. SetSerial
 * installs a backend; while there is none, Serial() makes a fallback whose operations fail, so
 * callers need no null check. The mutex guards the pointers only, not the calls made on the
 * service.
 */
#include "platform/serial_port.h"

#include <mutex>
#include <vector>

namespace zql::platform {

namespace {

class NoSerial : public SerialService {
 public:
  SerialHandle Open(std::string_view) override { return kInvalidSerial; }
  bool Close(SerialHandle) override { return false; }
  bool Configure(SerialHandle, const SerialLineSettings&) override { return false; }
  bool SetTimeouts(SerialHandle, const SerialTimeouts&) override { return false; }
  bool SetModemLines(SerialHandle, bool, bool) override { return false; }
  bool Purge(SerialHandle) override { return false; }
  bool Read(SerialHandle, std::span<uint8_t>, size_t& got) override {
    got = 0;
    return false;
  }
  // True although nothing arrived: the caller then goes on to Read, whose failure tells it at once
  // instead of after the time-out.
  bool WaitReadable(SerialHandle, uint32_t) override { return true; }
  bool Write(SerialHandle, std::span<const uint8_t>, size_t& sent) override {
    sent = 0;
    return false;
  }
};

std::mutex g_serialMu;
std::shared_ptr<SerialService> g_serial;
// A replaced service stays alive: a caller may still hold the reference it was handed.
std::vector<std::shared_ptr<SerialService>> g_serialRetired;

}  // namespace

SerialService& Serial() {
  std::lock_guard lock(g_serialMu);
  if (!g_serial) g_serial = std::make_shared<NoSerial>();
  return *g_serial;
}

// Passing null brings the fallback back at the next Serial() call.
void SetSerial(std::shared_ptr<SerialService> service) {
  std::lock_guard lock(g_serialMu);
  if (g_serial) g_serialRetired.push_back(g_serial);
  g_serial = std::move(service);
}

}  // namespace zql::platform
