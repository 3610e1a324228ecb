// A static control with its own text colour, background colour, font and bold flag, and an
// optional icon (the label's pixmap) drawn centred in place of the text.
//
// The alignment plays the part of the static control's style: horizontally centred or right
// aligned, else left; a vertically centred label shows one line in the middle, any other
// wraps its words from the top, which is how a new label starts.
#pragma once
#include <QFont>
#include <QLabel>
#include <QString>
#include <cstdint>

namespace zql::mptool {

class ColorLabel : public QLabel {
 public:
  explicit ColorLabel(QWidget* parent = nullptr);

  void SetTextColor(uint32_t colour, bool redraw = true);
  // Bold or normal weight of the label's window font (not of a face set before).
  void SetBold(bool bold, bool redraw = true);
  // An empty face keeps the window font's face; the weight follows the bold flag.
  void SetFontNameSize(const QString& face, int points, bool redraw = true);

  const QFont& OwnFont() const { return ownFont_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void RedrawNow();

  QFont ownFont_;
  uint32_t textColour_ = 0;
  uint32_t backColour_ = 0;
  bool bold_ = false;
  int textOffsetX_ = 0;
  int textOffsetY_ = 0;
};

}  // namespace zql::mptool
