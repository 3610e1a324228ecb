// The controller's own search for its system area at power-up (chip codes 0x90-0x95): it looks
// for the boot block where a format puts it, checks the boot record on the block's first page
// and takes the disk's capacity from it. Written apart from the tools' encoder, from the
// layout of the system area alone.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "flashsim/flash_parts.h"

namespace zql::flashsim {

// Controllers that boot from a system area of this layout.
bool BootsFromSystemArea(uint8_t chip);

struct SystemAreaFlash {
  uint8_t chip = 0;
  uint32_t ces = 0;
  NandGeometry geometry;  // per CE
  bool interleaved = false;
};

constexpr size_t kBootRecordSize = 64;
using BootRecordBytes = std::array<uint8_t, kBootRecordSize>;

// System pages are laid out in 2 KB pages: four sectors and their 64 spare bytes.
constexpr uint32_t kSystemPageData = 2048;

// Spare tag of a system page, kind (v, w): v low byte first at 0 and kSystemTagMark at
// kSystemTagMarkByte; at 16, 32 and 48 w low byte first and the XOR of its two bytes.
constexpr size_t kSystemTagMarkByte = 2;
constexpr uint8_t kSystemTagMark = 0xF0;

// Whether a system page's spare carries the tag (kind, kind).
bool HasSystemPageTag(const uint8_t* spare, uint16_t kind);

struct SystemAreaView {
  uint32_t bootBlock = 0;  // counted through the CEs in turn
  uint32_t capacity = 0;   // sectors of LUN 0
  BootRecordBytes record{};
};

// The trusted boot record of a boot page; nullopt when the page is none.
std::optional<BootRecordBytes> ReadBootRecord(std::span<const uint8_t> page, const SystemAreaFlash& flash);

// The capacity the boot record on `page` (data then spare, as the flash holds them) gives the
// disk; nullopt when the page is not a boot page or its record cannot be trusted.
std::optional<uint32_t> ReadBootPage(std::span<const uint8_t> page, const SystemAreaFlash& flash);

// Reads the first page of a block (counted through the CEs) into `out` (data then spare); false
// when the read fails.
using FirstPageReader = std::function<bool(uint32_t block, std::span<uint8_t> out)>;

// The blocks in the order the controller tries them, the first boot page found wins.
std::optional<SystemAreaView> FindSystemArea(const SystemAreaFlash& flash, const FirstPageReader& read);

}  // namespace zql::flashsim
