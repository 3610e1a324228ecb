/*
 * Builds a table dialog over a KrxSelection model and turns its buttons into model calls. The
 * constructor prepares the model and the widgets and ends in Refresh(), which updates the model
 * and then copies its rows, their count and the mode-dependent parts to the window. Toggling the
 * mode redraws only widths and buttons, since the cells of hidden columns are already filled. OK
 * goes through accept(), which closes the dialog only once the model has returned a choice, so
 * RunKrxSelectDialog can hand that choice back after exec().
 */
#include "mptool/ui/selection/krx_select_dialog.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>

#include "mptool/ui/selection/control_ids.h"
#include "mptool/ui/selection/selection_common.h"
#include "platform/text_format.h"

namespace zql::mptool {

namespace {

constexpr const char* kTitleFormat = "Teverin, USB Mass Production SETTING selection Tool Ver %s";
constexpr const char* kToolVersion = "1.0";

// "Name(*.X)|*.X|All files(*.*)|*.*" as the Qt file dialog takes it: "Name(*.X);;All files(*.*)".
QString QtFilter(const std::string& filter) {
  // Names and patterns alternate in the split, so the step of two keeps indexes 0, 2 and so on.
  // The patterns can be dropped because Qt reads them from the parentheses in each name.
  const QStringList parts = ToQString(filter).split(QLatin1Char('|'));
  QStringList names;
  for (qsizetype i = 0; i < parts.size(); i += 2) names << parts[i];
  return names.join(QStringLiteral(";;"));
}

std::optional<std::filesystem::path> QtFileDialog(QWidget* parent, const FileQuestion& q) {
  // The default name goes in as Qt's directory argument, which preselects a file when the path
  // ends in one.
  QString file = q.save ? QFileDialog::getSaveFileName(parent, ToQString(q.title), ToQString(q.defaultName),
                                                       QtFilter(q.filter))
                        : QFileDialog::getOpenFileName(parent, ToQString(q.title), ToQString(q.defaultName),
                                                       QtFilter(q.filter));
  // Qt reports a cancelled dialog as an empty name.
  if (file.isEmpty()) return std::nullopt;
  return std::filesystem::path(file.toStdString());
}

}  // namespace

// `messages` and `chooseFile` may be left null, and the dialog then supplies Qt versions of both.
// Keys given in `start` win over those from GetPackageKeys().
KrxSelectDialog::KrxSelectDialog(const SelectionStart& start, QWidget* parent, SelectionMessages* messages,
                                 FileChooser chooseFile)
    : QDialog(parent),
      context_(ReadSelectionContext(start)),
      configFile_(start.configFile),
      keys_(start.packageKeys.value_or(GetPackageKeys())),
      chooseFile_(std::move(chooseFile)) {
  if (!messages) {
    ownMessages_ = std::make_unique<QtSelectionMessages>(this);
    messages = ownMessages_.get();
  }
  // A caller's own object is kept as a bare pointer and not owned, so it must outlive the dialog.
  messages_ = messages;
  if (!chooseFile_) chooseFile_ = [this](const FileQuestion& q) { return QtFileDialog(this, q); };
  selection_ = std::make_unique<KrxSelection>(context_.place, configFile_, keys_,
                                              LoadSupervisorPassword(context_.supervisorFile));

  setObjectName(ControlName(krx_select_ids::kDialog));
  setWindowTitle(ToQString(FormatText(kTitleFormat, {kToolVersion})));
  auto* layout = new QVBoxLayout(this);
  auto* path = new QLabel(ToQString(context_.config.Path), this);
  path->setObjectName(ControlName(krx_select_ids::kPathLabel));
  layout->addWidget(path);
  list_ = new QTableWidget(this);
  list_->setObjectName(ControlName(krx_select_ids::kList));
  std::array<ListColumnSpec, kKrxColumns> columns;
  for (size_t c = 0; c < kKrxColumns; ++c) {
    ColumnEntry entry = ParseColumnEntry(kKrxColumnEntries[c]);
    // Width 0 is a placeholder: Refresh() at the end of the constructor reaches ShowColumnWidths,
    // which applies the model's widths.
    columns[c] = {ToQString(entry.header), 0, entry.align};
  }
  SetUpList(list_, columns.data(), columns.size());
  layout->addWidget(list_);

  auto* bottom = new QHBoxLayout;
  grid_ = new QCheckBox(QStringLiteral("Grid"), this);
  grid_->setObjectName(ControlName(krx_select_ids::kGrid));
  count_ = new QLabel(this);
  count_->setObjectName(ControlName(krx_select_ids::kCount));
  // Each call appends to the bottom row, so the order of the calls below is the order on screen.
  auto button = [this, bottom](int id, const char* caption) {
    auto* b = new QPushButton(QString::fromLatin1(caption), this);
    b->setObjectName(ControlName(id));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
    // the focused one instead of OK.
    b->setAutoDefault(false);
    bottom->addWidget(b);
    return b;
  };
  bottom->addWidget(grid_);
  bottom->addWidget(count_);
  bottom->addStretch();
  supervisor_ = button(krx_select_ids::kSupervisor, "&Supervisor");
  iniToKrx_ = button(krx_select_ids::kIniToKrx, "INI to KRX");
  krxToIni_ = button(krx_select_ids::kKrxToIni, "KRX to INI");
  refresh_ = button(krx_select_ids::kRefresh, "&Refresh");
  QPushButton* ok = button(kIdOk, "OK");
  ok->setDefault(true);
  layout->addLayout(bottom);

  connect(grid_, &QCheckBox::toggled, this, [this](bool on) { SetGrid(list_, on); });
  connect(supervisor_, &QPushButton::clicked, this, [this] { ToggleSupervisorMode(); });
  connect(iniToKrx_, &QPushButton::clicked, this, [this] { IniToKrx(); });
  connect(krxToIni_, &QPushButton::clicked, this, [this] { KrxToIni(); });
  connect(refresh_, &QPushButton::clicked, this, [this] { Refresh(); });
  connect(ok, &QPushButton::clicked, this, &KrxSelectDialog::accept);
  grid_->setChecked(true);
  SetGrid(list_, true);
  // Must come after the widgets are created, because ShowRows() and ShowMode() dereference the
  // list, the count label and the supervisor buttons.
  Refresh();
  resize(900, 400);
}

KrxSelectDialog::~KrxSelectDialog() = default;

void KrxSelectDialog::Refresh() {
  selection_->Refresh();
  ShowRows();
}

void KrxSelectDialog::ShowRows() {
  FillList(list_, selection_->Rows(), &KrxSelection::RowBackground);
  count_->setText(QString::number(selection_->Rows().size()));
  ShowMode();
}

void KrxSelectDialog::ShowMode() {
  ShowColumnWidths(list_, kKrxColumns, [this](size_t c) { return selection_->ColumnWidth(c); });
  bool on = selection_->SupervisorMode();
  // The caption names the mode a click leads to, not the current one.
  supervisor_->setText(on ? QStringLiteral("&Normal Mode") : QStringLiteral("&Supervisor"));
  iniToKrx_->setVisible(on);
  krxToIni_->setVisible(on);
  refresh_->setVisible(on);
}

void KrxSelectDialog::ToggleSupervisorMode() {
  // The outcome is read back from the model by ShowMode(), so if the mode did not change, the
  // window keeps its look.
  selection_->ToggleSupervisorMode(*messages_);
  ShowMode();
}

// The namespace prefix on the conversion call is needed: inside the class the plain name finds
// this member, which takes no arguments. The table is not refilled afterwards; Refresh() does
// that.
void KrxSelectDialog::IniToKrx() {
  auto source = chooseFile_({"Please Select the original INI file ... ",
                             "USB Setting(*.INI)|*.INI|All files(*.*)|*.*", "CFG1.INI", false});
  if (!source) return;
  // The new pack is registered in this station's configuration file.
  mptool::IniToKrx(*source, configFile_, keys_, *messages_);
}

// Both files are asked for before the conversion starts, so cancelling either question converts
// nothing.
void KrxSelectDialog::KrxToIni() {
  auto krx = chooseFile_({"Please Select the Input KRX file ... ", "USB Setting(*.KRX)|*.KRX|All files(*.*)|*.*",
                          "VK_USB.KRX", false});
  if (!krx) return;
  auto ini = chooseFile_({"Please Select the Output INI file ... ", "USB Setting(*.INI)|*.INI|All files(*.*)|*.*",
                          "VK_USB.INI", true});
  if (!ini) return;
  mptool::KrxToIni(*krx, *ini, configFile_, keys_, *messages_);
}

void KrxSelectDialog::accept() {
  // With no row selected or focused the index is nullopt, and it is passed on for the model to
  // answer.
  auto chosen = selection_->Accept(SelectedOrFocusedRow(list_), *messages_);
  if (!chosen) return;
  // Stored before the base call, so the choice is in place when the accepted signal fires and
  // exec() returns.
  choice_ = std::move(chosen);
  QDialog::accept();
}

std::optional<SettingChoice> RunKrxSelectDialog(QWidget* parent, const SelectionStart& start) {
  KrxSelectDialog dialog(start, parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Choice() refers into the local dialog; the by-value return type copies it out before the
  // dialog is destroyed.
  return dialog.Choice();
}

}  // namespace zql::mptool
