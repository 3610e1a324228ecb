/*
 * Checks two coloured widgets by rendering them off screen and examining the pixels, plus the
 * label's own font through OwnFont(). PixelAt samples a background point, while InkBox gives the
 * bounds of the pixels in one colour, so an empty box means that colour was not drawn. Colours are
 * integers with red in the lowest byte: QColor(0, 0, 255) is looked up as 0xFF0000.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mptool/ui/color_edit.h"
#include "mptool/ui/color_label.h"
#include "widgets/colour_value.h"
#include "widgets/seven_segment_layout.h"
#include "widgets/tests/render_probe.h"
#include "platform/clock.h"

namespace zql::mptool {
namespace {

using widgets::FromQColor;
using widgets::PointsToLogicalHeight;
using widgets::ToQColor;

using widgets::render_probe::InkBox;
using widgets::render_probe::PixelAt;
using widgets::render_probe::Render;
using widgets::render_probe::SystemColour;

// --- the port box ---

TEST(ColorEditTest, BackgroundFollowsTheLastColourSet) {
  ColorEdit edit;
  edit.resize(120, 30);
  // Before any SetBackColor call the box shows the palette's Base colour. The point (60, 15) is
  // the middle of the 120 by 30 box, away from its frame.
  EXPECT_EQ(PixelAt(Render(edit), 60, 15), SystemColour(QPalette::Base));
  for (uint32_t colour : {0xC8D0D4u, 0x0000FFu, 0x00FF00u}) {
    SCOPED_TRACE(colour);
    edit.SetBackColor(colour);
    EXPECT_EQ(PixelAt(Render(edit), 60, 15), colour);
  }
}

TEST(ColorEditTest, TextIsBlackOnceTheBoxHasAColour) {
  ColorEdit edit;
  edit.resize(200, 40);
  QPalette red = edit.palette();
  red.setColor(QPalette::Text, QColor(255, 0, 0));
  // Red text is set first, so the test can tell whether SetBackColor overrides the palette's text
  // colour or merely leaves a default black in place.
  edit.setPalette(red);
  QFont big = edit.font();
  // Large glyphs have stroke interiors of the pure text colour; small antialiased ones might blend
  // every pixel and leave InkBox nothing to match.
  big.setPixelSize(28);
  edit.setFont(big);
  edit.setText("MMMM");
  edit.SetBackColor(0xFFFFFF);
  const QImage image = Render(edit);
  EXPECT_FALSE(InkBox(image, 0x000000).isEmpty());
  EXPECT_TRUE(InkBox(image, 0x0000FF).isEmpty());
}

// --- the label ---

class ColorLabelTest : public testing::Test {
 protected:
  void SetUp() override {
    label_.resize(kWidth, kHeight);
    label_.SetFontNameSize("", 24);  // large enough for solid strokes of exactly the text colour
    label_.SetTextColor(kInk);
  }
  static constexpr int kWidth = 300;
  static constexpr int kHeight = 120;
  static constexpr uint32_t kInk = 0x6464FF;
  ColorLabel label_;
};

TEST_F(ColorLabelTest, NewLabelUsesTheButtonColours) {
  ColorLabel plain;
  plain.resize(kWidth, kHeight);
  QFont big = plain.font();
  big.setPixelSize(32);
  plain.setFont(big);
  plain.SetBold(false);  // takes the window font as its own
  plain.setText("MM");
  const QImage image = Render(plain);
  // The bottom right corner is clear of the text, so it shows the background alone.
  EXPECT_EQ(PixelAt(image, kWidth - 1, kHeight - 1), SystemColour(QPalette::Button));
  EXPECT_FALSE(InkBox(image, SystemColour(QPalette::ButtonText)).isEmpty());
}

TEST_F(ColorLabelTest, TextPlacementFollowsTheAlignment) {
  struct PlacementCase {
    const char* name;
    Qt::Alignment alignment;
    bool (*fits)(const QRect& ink);
  };
  // Each check allows a few pixels for glyph bearings. With a 300 by 120 label, right alignment
  // needs ink past x = 292 that starts beyond 150, and vertical centring needs a middle within 6
  // pixels of y = 60.
  const PlacementCase cases[] = {
      {"left and top", Qt::AlignLeft | Qt::AlignTop,
       [](const QRect& ink) { return ink.left() < 8 && ink.top() < kHeight / 3; }},
      {"right", Qt::AlignRight | Qt::AlignTop,
       [](const QRect& ink) { return ink.right() > kWidth - 8 && ink.left() > kWidth / 2; }},
      {"centre", Qt::AlignHCenter | Qt::AlignTop,
       [](const QRect& ink) { return std::abs(ink.center().x() - kWidth / 2) <= 4; }},
      {"vertically centred", Qt::AlignLeft | Qt::AlignVCenter,
       [](const QRect& ink) { return std::abs(ink.center().y() - kHeight / 2) <= 6; }},
  };
  label_.setText("MM");
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    label_.setAlignment(c.alignment);
    const QRect ink = InkBox(Render(label_), kInk);
    // Stops here when nothing was drawn, because an empty rectangle at the origin could satisfy
    // the left and top check.
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_TRUE(c.fits(ink)) << ink.left() << "," << ink.top() << " " << ink.width() << "x"
                             << ink.height();
  }
}

TEST_F(ColorLabelTest, OnlyAVerticallyCentredLabelKeepsToOneLine) {
  label_.setText("MM MM MM MM MM MM MM MM");
  label_.setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const QRect wrapped = InkBox(Render(label_), kInk);
  label_.setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  const QRect single = InkBox(Render(label_), kInk);
  ASSERT_FALSE(wrapped.isEmpty());
  ASSERT_FALSE(single.isEmpty());
  // The same text is rendered twice and only the vertical alignment differs. Ink more than twice
  // as tall as the single line's can only come from wrapping.
  EXPECT_GT(wrapped.height(), 2 * single.height());
  EXPECT_LT(wrapped.right(), kWidth);
}

TEST_F(ColorLabelTest, IconIsDrawnCentredInsteadOfText) {
  QPixmap icon(32, 32);
  icon.fill(QColor(0, 0, 255));
  label_.setPixmap(icon);
  const QImage image = Render(label_);
  const QRect box = InkBox(image, 0xFF0000);
  ASSERT_FALSE(box.isEmpty());
  // The 32 pixel icon spans x = 134 to 165 in the 300 pixel width, and QRect::center() rounds (134
  // + 165) / 2 down to 149, hence the minus 1. Vertically, 44 to 75 gives 59.
  EXPECT_EQ(box.center(), QPoint(kWidth / 2 - 1, kHeight / 2 - 1));
  EXPECT_TRUE(InkBox(image, kInk).isEmpty());
}

TEST_F(ColorLabelTest, BoldAndFaceDependOnTheOrderOfTheCalls) {
  const QFont windowFont = label_.font();
  // PointsToLogicalHeight returns a negative height, so it is negated to compare with pixelSize().
  const int twelvePoints = -PointsToLogicalHeight(12, label_.logicalDpiY());

  ColorLabel boldFirst;
  boldFirst.SetBold(true);
  // Choosing a face keeps the weight set earlier, so bold survives this call.
  boldFirst.SetFontNameSize("Arial", 12);
  EXPECT_EQ(boldFirst.OwnFont().family(), "Arial");
  EXPECT_EQ(boldFirst.OwnFont().pixelSize(), twelvePoints);
  EXPECT_EQ(boldFirst.OwnFont().weight(), QFont::Bold);

  ColorLabel faceFirst;
  faceFirst.SetFontNameSize("Arial", 12);
  EXPECT_EQ(faceFirst.OwnFont().weight(), QFont::Normal);
  // The reverse order loses the face: SetBold starts again from the window font, and Arial is
  // gone.
  faceFirst.SetBold(true);
  EXPECT_EQ(faceFirst.OwnFont().family(), windowFont.family());
  EXPECT_EQ(faceFirst.OwnFont().weight(), QFont::Bold);

  ColorLabel longFace;
  // Face names are cut to 31 characters, so 40 letters come back as 31.
  longFace.SetFontNameSize(QString(40, QChar('F')), 10);
  EXPECT_EQ(longFace.OwnFont().family(), QString(31, QChar('F')));
}

}  // namespace
}  // namespace zql::mptool
