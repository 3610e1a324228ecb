// The editor's three forms without their widgets: every control's value and enabled state, the
// rules that enable and disable controls, and the flash-kind presets. A window binds one of these
// and calls the event members when the operator clicks; it reads the states back to show them.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zql::cardcfg {

// A text box, a check box or a list with its enabled state.
struct TextBox {
  std::string text;
  bool enabled = true;
};
struct CheckBox {
  bool checked = false;
  bool enabled = true;
};
struct ComboBox {
  int index = 0;
  bool enabled = true;
};

// ---- Form3: the station's configuration file ----

enum class SerialOption { Random, Fixed, Incrementing };   // Option1, Option2, Option3
enum class CapacityShown { Physical, Logical };             // Option4, Option5
enum class ProductionLanguage { English, TraditionalChinese };  // Option6, Option8

inline constexpr const char* kMainConfigFileName = "Cfg1.ini";

struct MainConfigForm {
  CheckBox Check_SN{false, true};
  SerialOption serialOption = SerialOption::Random;
  bool serialOptionsEnabled = false;  // Option1..Option3
  TextBox Text7{"0000", false};       // fixed value
  TextBox Text8{"0000", false};       // initial value
  TextBox Text9{"1", false};          // increment
  CapacityShown capacity = CapacityShown::Physical;
  CheckBox Check1{true, true};   // sound prompts
  CheckBox Check2{false, true};  // mouse selection
  ProductionLanguage language = ProductionLanguage::English;

  // Check_SN clicked to `checked`: the serial options and their three texts follow it.
  void ClickCheckSn(bool checked);
  // One of Option1..Option3 selected: Option2 opens the fixed value, Option3 the initial value
  // and the increment; Option1 leaves the texts as they are.
  void SelectSerialOption(SerialOption option);
};

// ---- Form2: a production setting file ----

enum class CapacityOption { Maximum, Fixed, Automatic };  // Option7, Option6, Option8
enum class FlashPriority { Speed, Capacity };             // Option4, Option5

inline constexpr size_t kCapacityTexts = 10;  // Text10 .. Text19
inline constexpr int kFlashKinds = 4;         // Combo2
inline constexpr std::array<int, 12> kTestFlashPercents = {0, 1, 4, 10, 20, 40, 50, 80, 100, 200, 400, 600};
inline constexpr std::array<const char*, 5> kAccessTimes = {"Auto", "33ns", "50ns", "66ns", "100ns"};
inline constexpr int kAccessTime50ns = 2;
inline constexpr int kLedAlwaysOff = 1;  // Combo1

struct SettingForm {
  TextBox Text1{"", true};  // PN
  TextBox Text2{"", true};  // Note
  TextBox Text3{"0x0000", true};
  TextBox Text4{"0x0000", true};
  TextBox Text5{"USB DISK", true};
  TextBox Text6{"USB 2.0", true};

  CapacityOption capacity = CapacityOption::Maximum;
  // Text10 .. Text19; each capacity's two labels ("容量n:" and "MB") share its enabled state.
  std::array<TextBox, kCapacityTexts> capacities{TextBox{"950", false}, TextBox{"", false}, TextBox{"", false},
                                                 TextBox{"", false},    TextBox{"", false}, TextBox{"", false},
                                                 TextBox{"", false},    TextBox{"", false}, TextBox{"", false},
                                                 TextBox{"", false}};
  TextBox Text20{"", true};  // volume label

  CheckBox Check9{false, true};  // pre-copy
  std::string copyFolder;        // the folder chooser's folder (absolute), empty until chosen
  bool copyFolderEnabled = false;

  ComboBox Combo1{0, true};  // LED idle state

  CheckBox Check7{false, true};  // CD-ROM plus disk
  bool Command2Enabled = false;  // choose the ISO file
  TextBox Text22{"", false};     // the ISO file
  CheckBox Check11{false, true};  // require a serial number

  ComboBox Combo2{0, true};   // flash kind
  ComboBox Combo5{0, false};  // flash test percentage; its two labels share its enabled state
  ComboBox Combo6{0, true};   // random access time
  TextBox Text21{"5", true};  // reserved blocks
  CheckBox Check1{true, true};    // FAT cache
  CheckBox Check2{true, true};    // directory cache
  CheckBox Check3{false, true};   // disable the flash cache program
  CheckBox Check4{false, true};   // disable copy-back
  CheckBox Check5{false, true};   // disable multi-plane mode
  CheckBox Check6{false, true};   // disable the status check
  FlashPriority priority = FlashPriority::Speed;
  CheckBox Check10{false, true};  // flash tested on the maker's sorting board
  CheckBox Check8{false, true};   // half-page setting
  ComboBox Combo3{0, false};

  void SelectPriority(FlashPriority p);        // Option4 / Option5
  void ClickCheck8(bool checked);
  void ClickCheck9(bool checked);
  void ClickCheck7(bool checked);
  void SelectCapacity(CapacityOption option);  // Option7 / Option6 / Option8
  void SelectFlashKind(int index);             // Combo2: its presets
  // Command2 gave a file; the window has asked the operator.
  void IsoChosen(std::string path) { Text22.text = std::move(path); }
};

}  // namespace zql::cardcfg
