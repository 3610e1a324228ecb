// The firmware of chip codes 0xB0-0xB8. One disk can be formatted by either tool: at power-up it
// boots from ZQL_MP's system area when that tool's boot record is there, else from the sorting
// tool's window layout when its system block is there. Private to flashsim/.
#pragma once
#include <span>

#include "flashsim/firmware.h"

namespace zql::flashsim {

BootOutcome BootB(const FlashPort& flash);

// The sorting tool's window layout alone, without ZQL_MP's (for its fuzz target and tests).
BootOutcome BootSortingArea(const FlashPort& flash);
// The 4K CM layout alone (single system blocks, pages in 4 KB halves), as BootSortingArea chooses
// it by the controller code the system block carries.
BootOutcome BootFourKCmArea(const FlashPort& flash);
// The type-2 window layout (8 KB pages, runs of two, one-pair type-B entries), chosen the same way.
BootOutcome BootType2Area(const FlashPort& flash);
// The CM window layout of type-2 and type-5 flash (parity windows of single blocks), chosen the
// same way.
BootOutcome BootCmArea(const FlashPort& flash);

}  // namespace zql::flashsim
