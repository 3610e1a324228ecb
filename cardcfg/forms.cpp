/*
 * Each event member stores the operator's choice and then derives the enabled states and presets
 * that depend on it. Texts are not touched here, so a disabled box keeps what was typed in it, and
 * whoever writes the files must go by the options.
 */
#include "cardcfg/forms.h"

namespace zql::cardcfg {

void MainConfigForm::ClickCheckSn(bool checked) {
  Check_SN.checked = checked;
  serialOptionsEnabled = checked;
  // This opens all three texts whatever option is stored; a following SelectSerialOption narrows
  // them.
  Text7.enabled = Text8.enabled = Text9.enabled = checked;
}

void MainConfigForm::SelectSerialOption(SerialOption option) {
  serialOption = option;
  switch (option) {
    case SerialOption::Random:
      break;
    case SerialOption::Fixed:
      Text7.enabled = true;
      Text8.enabled = Text9.enabled = false;
      break;
    case SerialOption::Incrementing:
      Text8.enabled = Text9.enabled = true;
      Text7.enabled = false;
      break;
  }
}

void SettingForm::SelectPriority(FlashPriority p) {
  priority = p;
  Check1.checked = Check2.checked = p == FlashPriority::Speed;
}

void SettingForm::ClickCheck8(bool checked) {
  Check8.checked = checked;
  Combo3.enabled = checked;
}

void SettingForm::ClickCheck9(bool checked) {
  Check9.checked = checked;
  copyFolderEnabled = checked;
}

void SettingForm::ClickCheck7(bool checked) {
  Check7.checked = checked;
  Command2Enabled = Text22.enabled = checked;
  // The CD-ROM forces the serial number and locks its box. Clearing it also clears a tick set by
  // hand earlier.
  Check11.checked = checked;
  Check11.enabled = !checked;
}

void SettingForm::SelectCapacity(CapacityOption option) {
  capacity = option;
  for (size_t i = 0; i < kCapacityTexts; ++i) {
    switch (option) {
      case CapacityOption::Maximum:
        capacities[i].enabled = false;
        break;
      case CapacityOption::Fixed:
        capacities[i].enabled = i == 0;
        break;
      case CapacityOption::Automatic:
        capacities[i].enabled = true;
        break;
    }
  }
}

void SettingForm::SelectFlashKind(int index) {
  Combo2.index = index;
  const bool regularTsop = index == 0;
  const bool unmarked = index >= 2;
  // The test percentage restarts at 0, so choose it after the flash kind.
  Combo5.index = 0;
  Combo5.enabled = !regularTsop;
  Combo6.index = unmarked ? kAccessTime50ns : 0;
  for (CheckBox* c : {&Check3, &Check4, &Check5, &Check6, &Check10}) c->checked = unmarked;
  // The priority option sets the two cache boxes.
  SelectPriority(unmarked ? FlashPriority::Capacity : FlashPriority::Speed);
}

}  // namespace zql::cardcfg
