// An edit field whose background colour the program sets: the port boxes of the production
// window. Until the first colour is set it looks like any other edit field.
#pragma once
#include <QLineEdit>
#include <cstdint>

namespace zql::mptool {

class ColorEdit : public QLineEdit {
 public:
  explicit ColorEdit(QWidget* parent = nullptr);

  void SetBackColor(uint32_t colour);

 private:
  uint32_t textColour_ = 0;
  uint32_t backColour_ = 0;
};

}  // namespace zql::mptool
