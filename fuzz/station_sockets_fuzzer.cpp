// The [Sockets] section of the station's configuration: socket numbers and the port paths they
// stand for, as an operator writes them.
#include "fuzz/fuzz_support.h"
#include "mptool/config_file.h"
#include "platform/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zql::platform::IniFile ini = zql::platform::IniFile::Parse(zql::fuzz::AsText(data, size));
  const zql::mptool::SocketNames names = zql::mptool::ReadSocketNames(ini);
  // A refused section names no socket.
  if (names.paths && !names.refusal.empty()) {
    for (const std::string& path : *names.paths) {
      if (!path.empty()) __builtin_trap();
    }
  }
  return 0;
}
