// Reading what a widget paints, for the tests of the windows' drawn controls.
#pragma once
#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QRect>
#include <QWidget>
#include <cstdint>

#include "widgets/colour_value.h"

namespace zql::widgets::render_probe {

// Unpainted pixels stay magenta, a colour no control draws.
inline QImage Render(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_RGB32);
  image.fill(Qt::magenta);
  widget.render(&image);
  return image;
}

inline uint32_t PixelAt(const QImage& image, int x, int y) { return FromQColor(image.pixelColor(x, y)); }

// The smallest rectangle holding every pixel of exactly this colour; empty when there is none.
inline QRect InkBox(const QImage& image, uint32_t colour) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (PixelAt(image, x, y) == colour) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

inline uint32_t SystemColour(QPalette::ColorRole role) { return FromQColor(QApplication::palette().color(role)); }

}  // namespace zql::widgets::render_probe
