/*
 * Draws the whole label itself, background included, rather than leaving any of it to QLabel. The
 * setters store a colour or font and, unless redraw is false, repaint before they return.
 * paintEvent then reads that stored state together with the label's alignment, pixmap and text.
 */
#include "mptool/ui/color_label.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>

#include "widgets/colour_value.h"
#include "widgets/seven_segment_layout.h"

namespace zql::mptool {

namespace {
constexpr int kMaxFaceNameLength = 31;
constexpr QFont::Weight WeightOf(bool bold) { return bold ? QFont::Bold : QFont::Normal; }
}  // namespace

ColorLabel::ColorLabel(QWidget* parent) : QLabel(parent), ownFont_(font()) {
  textColour_ = widgets::FromQColor(palette().color(QPalette::ButtonText));
  backColour_ = widgets::FromQColor(palette().color(QPalette::Button));
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void ColorLabel::SetTextColor(uint32_t colour, bool redraw) {
  textColour_ = colour;
  if (redraw) RedrawNow();
}

// Starts from the widget's own font, so a face and size given to SetFontNameSize are lost. To have
// both, call SetBold first: SetFontNameSize reads bold_ back.
void ColorLabel::SetBold(bool bold, bool redraw) {
  bold_ = bold;
  QFont own = font();
  own.setWeight(WeightOf(bold_));
  ownFont_ = own;
  if (redraw) RedrawNow();
}

void ColorLabel::SetFontNameSize(const QString& face, int points, bool redraw) {
  QFont own;
  if (!face.isEmpty()) {
    own.setFamily(face.left(kMaxFaceNameLength));
  } else {
    own = font();
  }
  // The minus sign relies on the helper giving a negative height, as QFont accepts only pixel
  // sizes above zero.
  own.setPixelSize(-widgets::PointsToLogicalHeight(points, logicalDpiY()));
  own.setWeight(WeightOf(bold_));
  ownFont_ = own;
  if (redraw) RedrawNow();
}

void ColorLabel::RedrawNow() { repaint(); }

void ColorLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect area = rect();
  painter.fillRect(area, widgets::ToQColor(backColour_));

  const QPixmap icon = pixmap();
  if (!icon.isNull()) {
    // The icon is scaled to the style's large icon size whatever its own size: in an area 100
    // wide, a side of 32 starts 34 in from the left.
    const int side = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this);
    painter.drawPixmap(QRect(area.left() + (area.width() - side) / 2,
                             area.top() + (area.height() - side) / 2, side, side),
                       icon);
    return;
  }

  painter.setFont(ownFont_);
  painter.setPen(widgets::ToQColor(textColour_));
  const Qt::Alignment align = alignment();
  int flags = Qt::AlignLeft;
  if (align & Qt::AlignHCenter) {
    flags = Qt::AlignHCenter;
  } else if (align & Qt::AlignRight) {
    flags = Qt::AlignRight;
  }
  if (align & Qt::AlignVCenter) {
    flags |= Qt::AlignVCenter | Qt::TextSingleLine;
  } else {
    flags |= Qt::AlignTop | Qt::TextWordWrap;
  }
  area.setLeft(area.left() + textOffsetX_);
  area.setTop(area.top() + textOffsetY_);
  painter.drawText(area, flags, text());
}

}  // namespace zql::mptool
