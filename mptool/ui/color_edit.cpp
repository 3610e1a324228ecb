#include "mptool/ui/color_edit.h"

#include <QPalette>

#include "widgets/colour_value.h"

namespace zql::mptool {

ColorEdit::ColorEdit(QWidget* parent) : QLineEdit(parent) {}

void ColorEdit::SetBackColor(uint32_t colour) {
  backColour_ = colour;
  // Once the box has a colour of its own, its text colour is ours too, whatever the parent's
  // palette says.
  QPalette palette = this->palette();
  palette.setColor(QPalette::Base, widgets::ToQColor(backColour_));
  palette.setColor(QPalette::Text, widgets::ToQColor(textColour_));
  setPalette(palette);
  update();
}

}  // namespace zql::mptool
