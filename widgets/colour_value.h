// The programs' windows name colours as 32-bit values 0x00BBGGRR; -1 (kSystemColour) asks
// for the matching colour of the system palette.
#pragma once
#include <QColor>
#include <cstdint>

namespace zql::widgets {

inline constexpr uint32_t kSystemColour = 0xFFFFFFFFu;

inline QColor ToQColor(uint32_t value) {
  return QColor(static_cast<int>(value & 0xFF), static_cast<int>((value >> 8) & 0xFF),
                static_cast<int>((value >> 16) & 0xFF));
}

inline uint32_t FromQColor(const QColor& colour) {
  return static_cast<uint32_t>(colour.red()) | static_cast<uint32_t>(colour.green()) << 8 |
         static_cast<uint32_t>(colour.blue()) << 16;
}

}  // namespace zql::widgets
