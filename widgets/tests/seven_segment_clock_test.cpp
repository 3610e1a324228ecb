#include "widgets/seven_segment_clock.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "widgets/colour_value.h"
#include "widgets/seven_segment_layout.h"
#include "widgets/tests/render_probe.h"

namespace zql::widgets {
namespace {

using widgets::render_probe::InkBox;
using widgets::render_probe::PixelAt;
using widgets::render_probe::Render;
using widgets::render_probe::SystemColour;

struct Probe {
  int x, y;
  std::optional<uint32_t> colour;  // nullopt: the back colour in effect
  bool lit;                        // the dot colour in effect (when colour is nullopt)
};

struct ClockCase {
  const char* name;
  const char* text;  // nullptr: the text a new clock starts with
  int width, height;
  std::optional<uint32_t> back, fore;
  std::vector<Probe> probes;
};

TEST(SevenSegmentClockTest, PaintsDotsAndBackground) {
  const uint32_t buttonFace = SystemColour(QPalette::Button);
  const uint32_t buttonText = SystemColour(QPalette::ButtonText);
  const ClockCase cases[] = {
      // "0" at pitch 5 from (84, 2): column 0 lights rows 1-5, squares of side 4.
      {"new clock shows a green 0 on black", nullptr, 200, 40, std::nullopt, std::nullopt,
       {{85, 8, 0x00FF00, true}, {84, 2, 0x000000, false}, {88, 8, 0x000000, false}}},
      // "12:34:56" at pitch 4 from (20, 6): "1" has column 1 row 1, not column 0 row 0.
      {"time of day", "12:34:56", 200, 40, 0x96C832, 0x1E1E1E,
       {{24, 10, std::nullopt, true}, {26, 12, std::nullopt, true}, {27, 10, std::nullopt, false},
        {20, 6, std::nullopt, false}, {68, 14, std::nullopt, true}, {68, 18, std::nullopt, false}}},
      {"system colours for -1", "8", 60, 40, kSystemColour, kSystemColour,
       {{0, 0, buttonFace, false}, {59, 39, buttonFace, false}}},
      // "-" at pitch 5 from (12, 2): a bar in row 2 over columns 1-3.
      {"dash is a bar in row 2", "-", 40, 40, std::nullopt, std::nullopt,
       {{18, 13, 0x00FF00, true}, {28, 13, 0x00FF00, true}, {13, 13, 0x000000, false},
        {18, 8, 0x000000, false}}},
      // "1.5": the stop at (44, 34) with side 2, then "5" from (50, 16) in dark red.
      {"fraction in dark red", "1.5", 100, 40, std::nullopt, std::nullopt,
       {{45, 35, 0x000096, true}, {50, 16, 0x000096, true}, {25, 9, 0x00FF00, true}}},
      {"too small for dots", "12:34:56", 40, 7, 0x123456, std::nullopt,
       {{22, 3, 0x123456, false}, {30, 5, 0x123456, false}}},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    SevenSegmentClock clock;
    clock.resize(c.width, c.height);
    if (c.text) clock.SetText(c.text);
    if (c.back) clock.SetBackColor(*c.back);
    if (c.fore) clock.SetForeColor(*c.fore);
    const uint32_t back = !c.back ? 0 : *c.back == kSystemColour ? buttonFace : *c.back;
    const uint32_t fore = !c.fore ? 0x00FF00 : *c.fore == kSystemColour ? buttonText : *c.fore;
    const QImage image = Render(clock);
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(testing::Message() << "pixel " << p.x << "," << p.y);
      const uint32_t expected = p.colour ? *p.colour : p.lit ? fore : back;
      EXPECT_EQ(PixelAt(image, p.x, p.y), expected);
    }
    if (c.fore == kSystemColour) {
      // "8" lights dots, and they carry the button-text colour.
      EXPECT_FALSE(InkBox(image, buttonText).isEmpty());
    }
  }
}

TEST(SevenSegmentClockTest, FractionColourDoesNotOutliveThePaint) {
  SevenSegmentClock clock;
  clock.resize(100, 40);
  clock.SetText("1.5");
  Render(clock);
  clock.SetText("0");
  const QImage image = Render(clock);
  EXPECT_TRUE(InkBox(image, kClockFractionColour).isEmpty());
  EXPECT_FALSE(InkBox(image, 0x00FF00).isEmpty());
}

TEST(SevenSegmentClockTest, ShowTimeTakesTheInstalledClock) {
  platform::SetClock(std::make_shared<platform::FakeClock>());  // 08:30:00
  SevenSegmentClock clock;
  clock.resize(200, 40);
  clock.ShowTime("%H:%M:%S");
  platform::SetClock(nullptr);
  EXPECT_EQ(clock.Text(), "08:30:00");
  // The leading "0" lights column 0 row 1 at (20, 10); a "1" there would not.
  EXPECT_EQ(PixelAt(Render(clock), 20, 10), 0x00FF00u);
}

}  // namespace
}  // namespace zql::widgets
