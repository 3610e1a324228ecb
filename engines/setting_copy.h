// The copy of the setting file that the engines of chip codes 0xA0-0xB8 keep in their boot block:
// the file's text as it is, less the passwords.
#pragma once
#include <cstdint>
#include <span>

namespace zql::engines {

// Every value of a key whose name ends in "password" (any case, any section, commented-out lines
// too) becomes blanks of the same length, so that the text keeps its layout and its offsets while
// no password byte reaches the flash. A line cut by the end of the text is blanked to that end.
void BlankPasswordValues(std::span<uint8_t> text);

}  // namespace zql::engines
