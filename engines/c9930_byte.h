// The engine of chip codes 0xB0-0xB8: the controller first takes a small program by download,
// reads its flash in rows of its own, and gets the system area of chip codes 0xA0-0xAB without
// controller code blocks. Its failures write nothing to the flash.
#pragma once
#include <cstdint>
#include <string_view>

#include "engines/c9935_byte.h"

namespace zql::engines {

class C9930Byte : public C9935Byte {
 public:
  C9930Byte(drive::DiskLink disk, const EngineSettings& s);
  int Format() override;
  int SetFormatError(uint8_t code, std::string_view text) override;

  int DownloadMpIsp();
  int ReadFlashInfo();
};

}  // namespace zql::engines
