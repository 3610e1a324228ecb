// A static control that shows its text as a 5 x 7 dot-matrix display: the time of day and,
// after a run, the run's duration.
#pragma once
#include <QWidget>
#include <cstdint>
#include <string>
#include <string_view>

#include "widgets/seven_segment_layout.h"

namespace zql::widgets {

class SevenSegmentClock : public QWidget {
 public:
  explicit SevenSegmentClock(QWidget* parent = nullptr);

  // kSystemColour picks the button-face colour.
  void SetBackColor(uint32_t colour);
  // The dot colour; kSystemColour picks the button-text colour.
  void SetForeColor(uint32_t colour);
  void SetText(std::string_view text);
  void Refresh();
  // The current local time (of the installed clock) in a calendar-time format such as "%H:%M:%S".
  void ShowTime(const char* format);

  const std::string& Text() const { return text_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string text_ = "0";
  uint32_t backColour_ = kClockBackColourDefault;
  uint32_t dotColour_ = kClockDotColourDefault;
};

}  // namespace zql::widgets
