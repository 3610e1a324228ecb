#include "widgets/seven_segment_clock.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>

#include "widgets/colour_value.h"
#include "platform/clock.h"

namespace zql::widgets {

SevenSegmentClock::SevenSegmentClock(QWidget* parent) : QWidget(parent) {
  // Every paint covers the whole control, so nothing is erased first and the display does not
  // flicker once a second.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void SevenSegmentClock::SetBackColor(uint32_t colour) {
  backColour_ = colour == kSystemColour ? FromQColor(palette().color(QPalette::Button)) : colour;
  update();
}

void SevenSegmentClock::SetForeColor(uint32_t colour) {
  dotColour_ = colour == kSystemColour ? FromQColor(palette().color(QPalette::ButtonText)) : colour;
  update();
}

void SevenSegmentClock::SetText(std::string_view text) {
  text_ = text;
  update();
}

void SevenSegmentClock::Refresh() { update(); }

void SevenSegmentClock::ShowTime(const char* format) {
  SetText(FormatClockTime(format, platform::GetClock().Now()));
  Refresh();
}

void SevenSegmentClock::paintEvent(QPaintEvent*) {
  // The backing store of the window already double-buffers: the screen never sees a half-drawn
  // display.
  QPainter painter(this);
  painter.fillRect(rect(), ToQColor(backColour_));
  for (const ClockDot& dot : ClockDots(text_, width(), height(), dotColour_)) {
    painter.fillRect(QRect(dot.x, dot.y, dot.side, dot.side), ToQColor(dot.colour));
  }
}

}  // namespace zql::widgets
