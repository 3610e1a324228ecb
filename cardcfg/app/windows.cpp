/*
 * Builds the editor's windows from Qt controls and keeps each editing window in step with a form
 * object that holds the values and the rules. A click that has a rule travels one path: Pull
 * copies the controls into form_, the form applies its rule, and Push copies values and enabled
 * states back to the controls. Save also starts with Pull, asks a hook for the file name, lets the
 * form's writer build the text, and closes the window only after a successful write. Controls are
 * freed by their Qt parents, and Push may run only once the controls it touches exist.
 */
#include "cardcfg/app/windows.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "cardcfg/firm.h"
#include "cardcfg/writers.h"

namespace zql::cardcfg {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSaveTitle = "另存为";

// Both directions use UTF-8, so the Chinese text and other non-ASCII input survive the trip
// between the controls and the forms' std::string fields.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
fs::path PathOf(const QString& s) { return fs::path(s.toStdString()); }

// Returns the widget with its own type, so a control can be created, named and stored in a member
// in one expression. The name is copied, so a temporary string may be passed; fromLatin1 means
// names should stay plain ASCII.
template <typename W>
W* Named(W* w, const char* name) {
  w->setObjectName(QString::fromLatin1(name));
  return w;
}

// Writes only when the text differs, because QLineEdit::setText moves the cursor to the end, drops
// the selection and clears the undo history. Push runs after each handled click and would
// otherwise do this to fields that had not changed.
void SetText(QLineEdit* edit, const std::string& text) {
  if (edit->text() != Q(text)) edit->setText(Q(text));
}

// The logo: a flash disk drawn in the firm's colours.
QPixmap LogoPixmap() {
  QPixmap pixmap(96, 40);
  // A new pixmap has undefined contents, so it must be filled before painting; the transparent
  // fill lets the window's background show around the drawing.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1E, 0x5A, 0xA8));
  // The body spans x = 4 to 70 (4 + 66), and the grey plug starts exactly at 70 and ends at 90,
  // inside the 96-pixel width. Moving one means moving the other, or a gap appears.
  p.drawRoundedRect(QRectF(4, 6, 66, 28), 8, 8);
  p.setBrush(QColor(0xC0, 0xC6, 0xCC));
  p.drawRect(QRectF(70, 12, 20, 16));
  p.setBrush(QColor(0x1E, 0x5A, 0xA8));
  p.drawRect(QRectF(76, 16, 4, 3));
  p.drawRect(QRectF(82, 21, 4, 3));
  p.setBrush(QColor(0xF5, 0xB0, 0x2E));
  p.drawEllipse(QPointF(18, 20), 5, 5);
  return pixmap;
}

// The logo and the contact line of every form; both open the firm's web address.
void AddFirm(QBoxLayout* layout, QWidget* owner, const EditorHooks& hooks, const char* labelName) {
  auto* row = new QHBoxLayout;
  auto* logo = Named(new ClickLabel(owner), "Picture1");
  logo->setPixmap(LogoPixmap());
  logo->setCursor(Qt::PointingHandCursor);
  auto* contact = Named(new ClickLabel(Q(FirmContactLine()), owner), labelName);
  contact->setCursor(Qt::PointingHandCursor);
  // Copies the callback instead of keeping a reference to the hooks, because the labels run it
  // long after this function has returned. An unset callback makes a click do nothing.
  auto open = [openWeb = hooks.openWeb] {
    if (openWeb) openWeb(Q(FirmWebAddress()));
  };
  logo->onClick = open;
  contact->onClick = open;
  row->addWidget(logo);
  // The stretch of 1 gives the spare width to the contact line, so the logo keeps its size when
  // the window grows.
  row->addWidget(contact, 1);
  layout->addLayout(row);
}

// With no message hook set the text is dropped silently; the callers still stop their work, so a
// failed save leaves the window open either way.
void Warn(const EditorHooks& hooks, QWidget* parent, const std::string& text) {
  if (hooks.message) hooks.message(parent, Q(text));
}

}  // namespace

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Acts on release, and only if the pointer is still inside the label, so pressing and then
  // dragging away cancels the click as on a normal button. The base class handler runs afterwards,
  // so onClick must not delete the label.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
  QLabel::mouseReleaseEvent(event);
}

// The Qt dialogs return an empty string on cancel, which is the value that Save and the browse
// handlers test for. Each callback can be replaced on its own, since the windows check a hook
// before calling it.
EditorHooks DesktopHooks() {
  EditorHooks h;
  h.saveName = [](QWidget* parent, const QString& filter, const QString& proposed) {
    // filePath joins the proposed name to the home folder. SettingWindow proposes an empty name,
    // which leaves just the folder, so its dialog starts there without a suggested file.
    return QFileDialog::getSaveFileName(parent, kSaveTitle, QDir::home().filePath(proposed), filter);
  };
  h.openName = [](QWidget* parent, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, QString(), QDir::homePath(), filter);
  };
  h.folder = [](QWidget* parent) { return QFileDialog::getExistingDirectory(parent, QString(), QDir::homePath()); };
  h.message = [](QWidget* parent, const QString& text) { QMessageBox::warning(parent, QString(), text); };
  h.openWeb = [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); };
  return h;
}

// ---------------------------------------------------------------- Form1

LauncherWindow::LauncherWindow(EditorHooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName("Form1");
  setWindowTitle("Hollan开卡配置文件设置工具1.4");
  auto* layout = new QVBoxLayout(this);
  auto* title = Named(new QLabel("开卡配置文件设置工具", this), "LabelTitle");
  QFont big = title->font();
  big.setPointSize(big.pointSize() + 6);
  big.setBold(true);
  title->setFont(big);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  auto* command1 = Named(new QPushButton("主配置文件设置", this), "Command1");
  auto* command2 = Named(new QPushButton("次配置文件设置", this), "Command2");
  command1->setMinimumHeight(36);
  command2->setMinimumHeight(36);
  layout->addWidget(command1);
  layout->addWidget(command2);
  // Uses the member hooks_, not the parameter: the parameter was moved from in the initializer
  // list and its callbacks can no longer be relied on.
  AddFirm(layout, this, hooks_, "Label1");
  connect(command1, &QPushButton::clicked, this, [this] {
    // The window gets its own copy of the hooks and no parent, which makes it a separate top-level
    // window. WA_DeleteOnClose then has to free it, as no parent will.
    auto* w = new MainConfigWindow(hooks_);
    w->setAttribute(Qt::WA_DeleteOnClose);
    // Clears the pointer only if it still refers to the window being destroyed. If window A is
    // opened, then B, mainConfig_ holds B, and closing A must not wipe it. The pointer w is only
    // compared here, never dereferenced. Passing this as context drops the connection if the
    // launcher goes first.
    connect(w, &QObject::destroyed, this, [this, w] {
      if (mainConfig_ == w) mainConfig_ = nullptr;
    });
    mainConfig_ = w;
    w->show();
  });
  // Follows the same lifetime scheme as the first button, with setting_ tracking the most recently
  // opened setting window.
  connect(command2, &QPushButton::clicked, this, [this] {
    auto* w = new SettingWindow(hooks_);
    w->setAttribute(Qt::WA_DeleteOnClose);
    connect(w, &QObject::destroyed, this, [this, w] {
      if (setting_ == w) setting_ = nullptr;
    });
    setting_ = w;
    w->show();
  });
}

// ---------------------------------------------------------------- Form3

MainConfigWindow::MainConfigWindow(EditorHooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName("Form3");
  setWindowTitle("HollanU盘开卡主配置文件设置");
  auto* layout = new QVBoxLayout(this);

  // The group boxes are more than decoration: Qt makes radio buttons with the same parent mutually
  // exclusive. Creating the serial, capacity and language buttons under different boxes keeps a
  // choice in one group from clearing another.
  auto* sn = new QGroupBox("序列号", this);
  auto* snGrid = new QGridLayout(sn);
  checkSn_ = Named(new QCheckBox("允许使用序列号", sn), "Check_SN");
  // The position in serial_ doubles as the numeric value of SerialOption in Pull and Push, so the
  // order of these three buttons must match the enum.
  serial_[0] = Named(new QRadioButton("随机", sn), "Option1");
  serial_[1] = Named(new QRadioButton("固定", sn), "Option2");
  serial_[2] = Named(new QRadioButton("递加", sn), "Option3");
  text7_ = Named(new QLineEdit(sn), "Text7");
  text8_ = Named(new QLineEdit(sn), "Text8");
  text9_ = Named(new QLineEdit(sn), "Text9");
  snGrid->addWidget(checkSn_, 0, 0, 1, 4);
  snGrid->addWidget(serial_[0], 1, 0);
  snGrid->addWidget(serial_[1], 2, 0);
  snGrid->addWidget(text7_, 2, 1);
  snGrid->addWidget(serial_[2], 3, 0);
  snGrid->addWidget(new QLabel("初始值", sn), 3, 1);
  snGrid->addWidget(text8_, 3, 2);
  snGrid->addWidget(new QLabel("递增", sn), 4, 1);
  snGrid->addWidget(text9_, 4, 2);
  layout->addWidget(sn);

  auto* shown = new QGroupBox("显示开卡后容量的方式", this);
  auto* shownRow = new QHBoxLayout(shown);
  physical_ = Named(new QRadioButton("显示物理空间", shown), "Option4");
  logical_ = Named(new QRadioButton("显示逻辑空间", shown), "Option5");
  shownRow->addWidget(physical_);
  shownRow->addWidget(logical_);
  layout->addWidget(shown);

  auto* other = new QGroupBox("其他选项", this);
  auto* otherRow = new QHBoxLayout(other);
  sound_ = Named(new QCheckBox("允许声音提示", other), "Check1");
  mouse_ = Named(new QCheckBox("允许鼠标单击选择", other), "Check2");
  otherRow->addWidget(sound_);
  otherRow->addWidget(mouse_);
  layout->addWidget(other);

  auto* language = new QGroupBox("开卡时语言选项", this);
  auto* languageRow = new QHBoxLayout(language);
  english_ = Named(new QRadioButton("English", language), "Option6");
  chinese_ = Named(new QRadioButton("繁體中文", language), "Option8");
  languageRow->addWidget(english_);
  languageRow->addWidget(chinese_);
  layout->addWidget(language);

  auto* saveRow = new QHBoxLayout;
  auto* save = Named(new QPushButton("保存", this), "Command1");
  saveRow->addWidget(Named(new QLabel("注:主配置文件名请设为Cfg1.ini", this), "Label2"), 1);
  saveRow->addWidget(save);
  layout->addLayout(saveRow);
  AddFirm(layout, this, hooks_, "Label1");

  // Shows the form's initial values. It dereferences the control members, so it has to stay below
  // the last control created above.
  Push();
  // Connected to clicked, not toggled: setChecked inside Push does not emit clicked, so refreshing
  // the controls cannot start this handler again. Pull has already stored the new state when the
  // form's rule runs, so the rule sees the checkbox as it is after the click.
  connect(checkSn_, &QCheckBox::clicked, this, [this](bool on) {
    Pull();
    form_.ClickCheckSn(on);
    Push();
  });
  const SerialOption options[] = {SerialOption::Random, SerialOption::Fixed, SerialOption::Incrementing};
  for (int i = 0; i < 3; ++i) {
    // The option is captured by value, since both the loop counter and the local array are gone by
    // the time the button is clicked.
    connect(serial_[i], &QRadioButton::clicked, this, [this, option = options[i]] {
      Pull();
      form_.SelectSerialOption(option);
      Push();
    });
  }
  connect(save, &QPushButton::clicked, this, [this] { Save(); });
}

// Reads values only; enabled states belong to the form and flow one way, through Push. Text in a
// disabled field is still read, so it is kept while its option is off.
void MainConfigWindow::Pull() {
  form_.Check_SN.checked = checkSn_->isChecked();
  for (int i = 0; i < 3; ++i) {
    // If no button is checked, the form keeps its previous option.
    if (serial_[i]->isChecked()) form_.serialOption = static_cast<SerialOption>(i);
  }
  form_.Text7.text = S(text7_->text());
  form_.Text8.text = S(text8_->text());
  form_.Text9.text = S(text9_->text());
  // One button of the pair decides: anything but a checked logical_ counts as Physical. The
  // language below works the same way, with English as the fallback.
  form_.capacity = logical_->isChecked() ? CapacityShown::Logical : CapacityShown::Physical;
  form_.Check1.checked = sound_->isChecked();
  form_.Check2.checked = mouse_->isChecked();
  form_.language = chinese_->isChecked() ? ProductionLanguage::TraditionalChinese : ProductionLanguage::English;
}

void MainConfigWindow::Push() {
  checkSn_->setChecked(form_.Check_SN.checked);
  for (int i = 0; i < 3; ++i) {
    // setChecked(false) on the checked button of an exclusive group has no effect in Qt; it is
    // setChecked(true) on the chosen one that clears the others. The loop therefore gives the
    // right result in whatever order the buttons are visited.
    serial_[i]->setChecked(static_cast<int>(form_.serialOption) == i);
    serial_[i]->setEnabled(form_.serialOptionsEnabled);
  }
  // Pairs each field with its form box so that text and enabled state are always updated together.
  const std::pair<QLineEdit*, const TextBox*> texts[] = {{text7_, &form_.Text7}, {text8_, &form_.Text8},
                                                         {text9_, &form_.Text9}};
  for (const auto& [edit, box] : texts) {
    SetText(edit, box->text);
    edit->setEnabled(box->enabled);
  }
  (form_.capacity == CapacityShown::Logical ? logical_ : physical_)->setChecked(true);
  sound_->setChecked(form_.Check1.checked);
  mouse_->setChecked(form_.Check2.checked);
  (form_.language == ProductionLanguage::English ? english_ : chinese_)->setChecked(true);
}

// Starts with Pull because edits in the text fields have no handler of their own and may not have
// reached the form yet. Each early return leaves the window open with the input intact.
void MainConfigWindow::Save() {
  Pull();
  if (!hooks_.saveName) return;
  const QString name = hooks_.saveName(this, kMainConfigFilter, kMainConfigFileName);
  if (name.isEmpty()) return;
  // The text is built completely before SaveFile is called, so a value the writer refuses leaves
  // an existing file untouched.
  const FileText file = MainConfigText(form_);
  if (!file.ok()) return Warn(hooks_, this, file.error);
  // An empty string from SaveFile means success; anything else is the message shown to the
  // operator.
  if (std::string error = SaveFile(WithIniExtension(PathOf(name)), file.text); !error.empty()) {
    return Warn(hooks_, this, error);
  }
  close();
}

// ---------------------------------------------------------------- Form2

SettingWindow::SettingWindow(EditorHooks hooks, QWidget* parent) : QWidget(parent), hooks_(std::move(hooks)) {
  setObjectName("Form2");
  setWindowTitle("HollanU盘开卡配置文件设置");
  auto* columns = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  auto* right = new QVBoxLayout;
  columns->addLayout(left, 1);
  columns->addLayout(right, 1);

  // The number serves both as the index in texts_ and as the suffix of the object name: number 3
  // fills texts_[3] and names it "Text3". Pull and Push rely on this match, so a field's number
  // must agree with its form box.
  auto textRow = [&](QGridLayout* grid, int row, const char* label, int number, QWidget* owner) {
    texts_[number] = Named(new QLineEdit(owner), ("Text" + std::to_string(number)).c_str());
    grid->addWidget(new QLabel(label, owner), row, 0);
    grid->addWidget(texts_[number], row, 1);
  };
  auto* ids = new QGridLayout;
  textRow(ids, 0, "标识:", 1, this);
  textRow(ids, 1, "注释:", 2, this);
  left->addLayout(ids);

  auto* usb = new QGroupBox("USB参数", this);
  auto* usbGrid = new QGridLayout(usb);
  textRow(usbGrid, 0, "VID", 3, usb);
  textRow(usbGrid, 1, "PID", 4, usb);
  textRow(usbGrid, 2, "Vendor", 5, usb);
  textRow(usbGrid, 3, "Product", 6, usb);
  left->addWidget(usb);

  auto* cap = new QGroupBox("容量设置参数", this);
  auto* capGrid = new QGridLayout(cap);
  capMax_ = Named(new QRadioButton("最大容量", cap), "Option7");
  capFixed_ = Named(new QRadioButton("固定容量", cap), "Option6");
  capAuto_ = Named(new QRadioButton("自动选择", cap), "Option8");
  capGrid->addWidget(capMax_, 0, 0, 1, 2);
  capGrid->addWidget(capFixed_, 0, 2, 1, 2);
  capGrid->addWidget(capAuto_, 0, 4, 1, 2);
  // Fills two blocks of five rows, each three columns wide (label, field, unit). Index 6 gives row
  // 1 + 6 % 5 = 2 and column 3, the caption number 7, and the field name "Text16", because labels
  // count from 1 while field names count from 10.
  for (size_t i = 0; i < kCapacityTexts; ++i) {
    const int row = 1 + static_cast<int>(i % 5);
    const int col = i < 5 ? 0 : 3;
    const std::string n = std::to_string(i + 1);
    capLabels_[i] = Named(new QLabel(Q("容量" + n + ":"), cap), ("LabelCap" + n).c_str());
    caps_[i] = Named(new QLineEdit(cap), ("Text" + std::to_string(10 + i)).c_str());
    caps_[i]->setMinimumWidth(64);
    mbLabels_[i] = Named(new QLabel("MB", cap), ("LabelMB" + n).c_str());
    capGrid->addWidget(capLabels_[i], row, col);
    capGrid->addWidget(caps_[i], row, col + 1);
    capGrid->addWidget(mbLabels_[i], row, col + 2);
  }
  text20_ = Named(new QLineEdit(cap), "Text20");
  // Row 6 is the first one below the capacity fields, which use rows 1 to 5.
  capGrid->addWidget(new QLabel("卷标:", cap), 6, 0);
  capGrid->addWidget(text20_, 6, 1, 1, 2);
  left->addWidget(cap);

  auto* pre = new QGroupBox("预先拷贝", this);
  auto* preBox = new QVBoxLayout(pre);
  checks_[9] = Named(new QCheckBox("开卡的时候同时拷贝文件到U盘", pre), "Check9");
  // A container for the path field and its button: disabling it in Push disables both children at
  // once.
  dir1_ = Named(new QWidget(pre), "Dir1");
  auto* dirRow = new QHBoxLayout(dir1_);
  dirRow->setContentsMargins(0, 0, 0, 0);
  dirText_ = Named(new QLineEdit(dir1_), "Dir1Path");
  // The path can be changed only through the folder dialog, which writes form_.copyFolder
  // directly. That is why Pull does not read this field.
  dirText_->setReadOnly(true);
  auto* browse = Named(new QPushButton("...", dir1_), "Dir1Choose");
  dirRow->addWidget(dirText_, 1);
  dirRow->addWidget(browse);
  preBox->addWidget(checks_[9]);
  preBox->addWidget(dir1_);
  preBox->addWidget(new QLabel("请使用英文路径", pre));
  left->addWidget(pre);
  left->addStretch(1);

  auto* led = new QGroupBox("LED设定", this);
  auto* ledRow = new QHBoxLayout(led);
  combo1_ = Named(new QComboBox(led), "Combo1");
  // The form stores only the selected index, so the order of these items is part of their meaning.
  // The same holds for the other combo boxes here; reordering captions would change what a choice
  // stands for.
  combo1_->addItems({"常      亮", "常      灭"});
  ledRow->addWidget(combo1_);
  right->addWidget(led);

  auto* cdrom = new QGroupBox("CDROM选项", this);
  auto* cdromBox = new QVBoxLayout(cdrom);
  checks_[7] = Named(new QCheckBox("CDROM+U盘", cdrom), "Check7");
  command2_ = Named(new QPushButton("选择CDROM的ISO文件:", cdrom), "Command2");
  text22_ = Named(new QLineEdit(cdrom), "Text22");
  cdromBox->addWidget(checks_[7]);
  cdromBox->addWidget(command2_);
  cdromBox->addWidget(text22_);
  cdromBox->addWidget(new QLabel("如果选择此项,请选择需要序列号", cdrom));
  right->addWidget(cdrom);

  auto* snFrame = new QGroupBox("序列号选项", this);
  auto* snBox = new QVBoxLayout(snFrame);
  checks_[11] = Named(new QCheckBox("要求序列号", snFrame), "Check11");
  snBox->addWidget(checks_[11]);
  snBox->addWidget(new QLabel("注:格式在主配置文件里面有选项", snFrame));
  right->addWidget(snFrame);

  combo2_ = Named(new QComboBox(this), "Combo2");
  combo2_->addItems({"正规 TSOP FLASH", "正规 DIE  FLASH", "黑片 TSOP FLASH", "黑片 DIE  FLASH"});
  right->addWidget(combo2_);

  auto* flash = new QGroupBox("Flash选项", this);
  auto* flashGrid = new QGridLayout(flash);
  testLabel_ = Named(new QLabel("FLASH  测试:", flash), "LabelTest");
  combo5_ = Named(new QComboBox(flash), "Combo5");
  // Items are added in table order, so the combo box index is also the index in
  // kTestFlashPercents. The access times below are tied to kAccessTimes in the same way.
  for (int percent : kTestFlashPercents) combo5_->addItem(QString::number(percent));
  percentLabel_ = Named(new QLabel("%", flash), "LabelPercent");
  flashGrid->addWidget(testLabel_, 0, 0);
  flashGrid->addWidget(combo5_, 0, 1);
  flashGrid->addWidget(percentLabel_, 0, 2);
  combo6_ = Named(new QComboBox(flash), "Combo6");
  for (const char* t : kAccessTimes) combo6_->addItem(t);
  flashGrid->addWidget(new QLabel("随机存取时间:", flash), 1, 0);
  flashGrid->addWidget(combo6_, 1, 1);
  text21_ = Named(new QLineEdit(flash), "Text21");
  flashGrid->addWidget(new QLabel("保留Block数:", flash), 2, 0);
  flashGrid->addWidget(text21_, 2, 1);
  const std::pair<int, const char*> boxes[] = {
      {1, "允许 FAT 高速缓存"},       {2, "允许 DIR 高速缓存"},
      {3, "禁用Flash Cache Program"}, {4, "禁用Flash Copy Block"},
      {5, "禁用 Flash Multi-Plane mode"}, {6, "禁用 Flash Status Check"}};
  // Rows 0 to 2 are taken above. The six checkboxes use rows 3 to 8, the priority buttons share
  // row 9, Check10 gets row 10, and Check8 with its combo box gets row 11. Only the last widget of
  // a shared row advances the counter.
  int row = 3;
  for (const auto& [n, caption] : boxes) {
    checks_[n] = Named(new QCheckBox(caption, flash), ("Check" + std::to_string(n)).c_str());
    flashGrid->addWidget(checks_[n], row++, 0, 1, 3);
  }
  speed_ = Named(new QRadioButton("速度优先", flash), "Option4");
  capacity_ = Named(new QRadioButton("容量优先", flash), "Option5");
  flashGrid->addWidget(speed_, row, 0);
  flashGrid->addWidget(capacity_, row++, 1);
  checks_[10] = Named(new QCheckBox("* 用VK的sorting-board测试过的FLASH", flash), "Check10");
  flashGrid->addWidget(checks_[10], row++, 0, 1, 3);
  checks_[8] = Named(new QCheckBox("HALF page 设置:", flash), "Check8");
  combo3_ = Named(new QComboBox(flash), "Combo3");
  combo3_->addItems({"HY 奇数页", "HY 偶数页", "非HY SLC-Like页"});
  flashGrid->addWidget(checks_[8], row, 0);
  flashGrid->addWidget(combo3_, row, 1, 1, 2);
  right->addWidget(flash);

  auto* save = Named(new QPushButton("保存", this), "Command1");
  right->addWidget(save);
  AddFirm(right, this, hooks_, "Label6");

  // Has to follow the creation of the last control, since Push touches the whole set, including
  // checks_ 1 to 11.
  Push();
  // Each event reads the controls into the form, applies the form's rule and shows the result.
  auto on = [this](QAbstractButton* sender, std::function<void(bool)> apply) {
    connect(sender, &QAbstractButton::clicked, this, [this, apply](bool checked) {
      Pull();
      apply(checked);
      Push();
    });
  };
  // Only controls whose change affects other controls are connected. The rest, such as Check1 to
  // Check6 or Combo1, are picked up by the next Pull.
  on(speed_, [this](bool) { form_.SelectPriority(FlashPriority::Speed); });
  on(capacity_, [this](bool) { form_.SelectPriority(FlashPriority::Capacity); });
  on(checks_[8], [this](bool c) { form_.ClickCheck8(c); });
  on(checks_[9], [this](bool c) { form_.ClickCheck9(c); });
  on(checks_[7], [this](bool c) { form_.ClickCheck7(c); });
  on(capFixed_, [this](bool) { form_.SelectCapacity(CapacityOption::Fixed); });
  on(capMax_, [this](bool) { form_.SelectCapacity(CapacityOption::Maximum); });
  on(capAuto_, [this](bool) { form_.SelectCapacity(CapacityOption::Automatic); });
  // Uses activated, which Qt emits only for a choice by the user. Push calls setCurrentIndex on
  // this same box, and currentIndexChanged would bring that call back here.
  connect(combo2_, &QComboBox::activated, this, [this](int index) {
    Pull();
    form_.SelectFlashKind(index);
    Push();
  });
  // A return inside the callback leaves only the callback: Push still runs, and after a cancel it
  // just shows the values that Pull has read. The dialog opens between the two, so the form
  // already holds the latest input when IsoChosen is applied.
  on(command2_, [this](bool) {
    if (!hooks_.openName) return;
    const QString name = hooks_.openName(this, kIsoFilter);
    if (!name.isEmpty()) form_.IsoChosen(S(name));
  });
  on(browse, [this](bool) {
    if (!hooks_.folder) return;
    const QString name = hooks_.folder(this);
    if (!name.isEmpty()) form_.copyFolder = S(name);
  });
  connect(save, &QPushButton::clicked, this, [this] { Save(); });
}

void SettingWindow::Pull() {
  // The empty slot 0 lets the control number be used directly as the index, which is why the loops
  // start at 1.
  TextBox* boxes[] = {nullptr, &form_.Text1, &form_.Text2, &form_.Text3, &form_.Text4, &form_.Text5, &form_.Text6};
  for (int i = 1; i <= 6; ++i) boxes[i]->text = S(texts_[i]->text());
  // Maximum is the fallback when neither of the other two buttons is checked, so the form always
  // receives a definite option.
  form_.capacity = capFixed_->isChecked()  ? CapacityOption::Fixed
                   : capAuto_->isChecked() ? CapacityOption::Automatic
                                           : CapacityOption::Maximum;
  for (size_t i = 0; i < kCapacityTexts; ++i) form_.capacities[i].text = S(caps_[i]->text());
  form_.Text20.text = S(text20_->text());
  form_.Check9.checked = checks_[9]->isChecked();
  form_.Combo1.index = combo1_->currentIndex();
  form_.Check7.checked = checks_[7]->isChecked();
  form_.Text22.text = S(text22_->text());
  form_.Check11.checked = checks_[11]->isChecked();
  form_.Combo2.index = combo2_->currentIndex();
  form_.Combo5.index = combo5_->currentIndex();
  form_.Combo6.index = combo6_->currentIndex();
  form_.Text21.text = S(text21_->text());
  CheckBox* flags[] = {nullptr, &form_.Check1, &form_.Check2, &form_.Check3, &form_.Check4, &form_.Check5,
                       &form_.Check6};
  for (int i = 1; i <= 6; ++i) flags[i]->checked = checks_[i]->isChecked();
  form_.priority = capacity_->isChecked() ? FlashPriority::Capacity : FlashPriority::Speed;
  form_.Check10.checked = checks_[10]->isChecked();
  form_.Check8.checked = checks_[8]->isChecked();
  form_.Combo3.index = combo3_->currentIndex();
}

// Besides the values, this applies the enabled states the form has decided on. Controls with no
// setEnabled call here stay usable whatever the form's state.
void SettingWindow::Push() {
  const TextBox* boxes[] = {nullptr, &form_.Text1, &form_.Text2, &form_.Text3, &form_.Text4, &form_.Text5,
                            &form_.Text6};
  for (int i = 1; i <= 6; ++i) SetText(texts_[i], boxes[i]->text);
  capMax_->setChecked(form_.capacity == CapacityOption::Maximum);
  capFixed_->setChecked(form_.capacity == CapacityOption::Fixed);
  capAuto_->setChecked(form_.capacity == CapacityOption::Automatic);
  for (size_t i = 0; i < kCapacityTexts; ++i) {
    SetText(caps_[i], form_.capacities[i].text);
    // The caption and the unit follow the field's state, so a capacity row is greyed out as a
    // whole.
    caps_[i]->setEnabled(form_.capacities[i].enabled);
    capLabels_[i]->setEnabled(form_.capacities[i].enabled);
    mbLabels_[i]->setEnabled(form_.capacities[i].enabled);
  }
  SetText(text20_, form_.Text20.text);
  checks_[9]->setChecked(form_.Check9.checked);
  dir1_->setEnabled(form_.copyFolderEnabled);
  SetText(dirText_, form_.copyFolder);
  combo1_->setCurrentIndex(form_.Combo1.index);
  checks_[7]->setChecked(form_.Check7.checked);
  command2_->setEnabled(form_.Command2Enabled);
  SetText(text22_, form_.Text22.text);
  text22_->setEnabled(form_.Text22.enabled);
  checks_[11]->setChecked(form_.Check11.checked);
  checks_[11]->setEnabled(form_.Check11.enabled);
  combo2_->setCurrentIndex(form_.Combo2.index);
  combo5_->setCurrentIndex(form_.Combo5.index);
  combo5_->setEnabled(form_.Combo5.enabled);
  // Both labels take their state from Combo5, as they have no entry of their own in the form.
  testLabel_->setEnabled(form_.Combo5.enabled);
  percentLabel_->setEnabled(form_.Combo5.enabled);
  combo6_->setCurrentIndex(form_.Combo6.index);
  SetText(text21_, form_.Text21.text);
  const CheckBox* flags[] = {nullptr, &form_.Check1, &form_.Check2, &form_.Check3, &form_.Check4, &form_.Check5,
                             &form_.Check6};
  for (int i = 1; i <= 6; ++i) checks_[i]->setChecked(flags[i]->checked);
  speed_->setChecked(form_.priority == FlashPriority::Speed);
  capacity_->setChecked(form_.priority == FlashPriority::Capacity);
  checks_[10]->setChecked(form_.Check10.checked);
  checks_[8]->setChecked(form_.Check8.checked);
  combo3_->setCurrentIndex(form_.Combo3.index);
  combo3_->setEnabled(form_.Combo3.enabled);
}

void SettingWindow::Save() {
  Pull();
  if (!hooks_.saveName) return;
  // No file name is proposed here, unlike in the main configuration window; the operator chooses
  // one.
  const QString name = hooks_.saveName(this, kSettingFilter, QString());
  if (name.isEmpty()) return;
  // The final path is settled first, because both the folder passed to the writer and the write
  // itself must refer to the same file.
  const fs::path target = WithIniExtension(PathOf(name));
  // The writer receives the folder of the target file. "/data/a.ini" gives "/data", while a bare
  // "a.ini" has no parent path and falls back to ".", so the folder is never empty.
  const FileText file = SettingFileText(form_, target.has_parent_path() ? target.parent_path() : fs::path("."));
  if (!file.ok()) return Warn(hooks_, this, file.error);
  if (std::string error = SaveFile(target, file.text); !error.empty()) return Warn(hooks_, this, error);
  // Reached only after a successful write. A window opened by the launcher is deleted after
  // closing, so nothing that uses its members should be added below.
  close();
}

}  // namespace zql::cardcfg
