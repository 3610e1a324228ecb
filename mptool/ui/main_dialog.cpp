/*
 * Builds the production window in one of two layouts and links the operator, the run controller
 * and the threads that work for it. Disk scans run on one thread at a time, rescan_: rescanning_
 * is set before it starts, and OnRescanDone clears it on the window thread and goes on with what
 * had to wait. Calls that arrive from other threads are posted to the window thread. The
 * constructor creates the controller, then the widgets, then loads the settings and begins the
 * first scan; Finish takes all this down once.
 */
#include "mptool/ui/main_dialog.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <system_error>

#include "mptool/config_file.h"
#include "mptool/handler_link.h"
#include "mptool/port/cis_programming.h"
#include "settings/result_codes.h"
#include "mptool/app/program_settings.h"
#include "mptool/ui/color_edit.h"
#include "mptool/ui/color_label.h"
#include "widgets/colour_value.h"
#include "mptool/ui/message_box.h"
#include "widgets/seven_segment_clock.h"
#include "platform/device_events.h"
#include "platform/ini_file.h"
#include "platform/linux/serial_linux.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text_format.h"
#include "settings/build_time_settings.h"

namespace zql::mptool {

namespace fs = std::filesystem;

namespace {

// Control ids of the window (both layouts).
constexpr int kIdStart = 1001;
constexpr int kIdStatus = 1004;
constexpr int kIdProgress = 1008;
constexpr int kIdReport = 1064;
constexpr int kIdSetting = 1095;
constexpr int kIdStop = 1096;
constexpr int kIdTestUsb = 1097;
constexpr int kIdLampReset = 1113;
constexpr int kIdCheckDevice = 1117;
constexpr int kIdSound = 1118;
constexpr int kIdDut = 1120;
constexpr int kIdTesterDate = 1128;
constexpr int kIdCounters = 1129;
constexpr int kIdVidPid = 1130;
constexpr int kIdSettingInfo = 1150;
constexpr int kIdClock = 1151;
constexpr int kIdErrorCodes = 1156;
constexpr int kIdDutLabel = 1192;
constexpr int kIdErrorCodeLabel = 1193;
constexpr int kIdFirstGroup = 1194;
constexpr int kIdCancel = 2;  // IDCANCEL: Quit

constexpr uint32_t kSettingInfoDefaultColour = 0x000000;
constexpr int kStatusPointsAutomation = 12;
constexpr int kStatusPointsCompact = 10;
constexpr int kVidPidPoints = 16;
constexpr int kFewPortsLimit = 8;
constexpr int kSecondTimerMs = 1000;
constexpr int kCompactPortColumns = 8;
constexpr int kAutomationPortColumns = 4;
constexpr int kBitmapWidth = 48;
constexpr int kBitmapHeight = 32;
constexpr int kWordBitmapWidth = 96;
constexpr int kWordBitmapHeight = 40;

QString Q(const std::string& text) { return QString::fromStdString(text); }

void Name(QWidget* w, int id) { w->setObjectName(QStringLiteral("id%1").arg(id)); }

QPixmap WordBitmap(const QString& word, const QColor& ink, int width = kWordBitmapWidth) {
  QPixmap pixmap(width, kWordBitmapHeight);
  pixmap.fill(Qt::white);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  QFont font(QStringLiteral("Arial"));
  font.setBold(true);
  // Three quarters of the height: 40 * 3 / 4 gives letters of 30 pixels. The size does not follow
  // the width, so a long word needs a wider bitmap.
  font.setPixelSize(kWordBitmapHeight * 3 / 4);
  p.setFont(font);
  p.setPen(ink);
  p.drawText(pixmap.rect(), Qt::AlignCenter, word);
  return pixmap;
}

}  // namespace

// An id without a case here gives a null pixmap, which ShowBitmap turns into an empty label.
QPixmap MakeWindowBitmap(int bitmapId) {
  switch (bitmapId) {
    case kFailBitmap: {
      QPixmap pixmap(kBitmapWidth, kBitmapHeight);
      pixmap.fill(Qt::white);
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(QColor(220, 0, 0), 6, Qt::SolidLine, Qt::RoundCap));
      // With a margin of 7 the cross is 32 - 14 = 18 pixels a side and starts at x = (48 - 18) / 2
      // = 15, so it runs from (15, 7) to (33, 25). The pen adds 3 pixels around that and stays
      // inside the bitmap.
      const int m = 7;
      const int side = kBitmapHeight - 2 * m;
      const int x0 = (kBitmapWidth - side) / 2;
      p.drawLine(x0, m, x0 + side, m + side);
      p.drawLine(x0 + side, m, x0, m + side);
      return pixmap;
    }
    case kPassBitmap: {
      QPixmap pixmap(kBitmapWidth, kBitmapHeight);
      pixmap.fill(Qt::white);
      QPainter p(&pixmap);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(QPen(QColor(0, 60, 220), 5));
      // The radius is 16 - 5 = 11. Half of the 5 pixel pen lies outside it, which makes 13.5 and
      // still fits the half height of 16.
      const int r = kBitmapHeight / 2 - 5;
      p.drawEllipse(QPoint(kBitmapWidth / 2, kBitmapHeight / 2), r, r);
      return pixmap;
    }
    case kOkBitmap:
      return WordBitmap(QStringLiteral("OK"), QColor(0, 60, 220));
    case kFailWordBitmap:
      return WordBitmap(QStringLiteral("FAIL"), QColor(220, 0, 0));
    case kStopBitmap:
      return WordBitmap(QStringLiteral("STOP"), QColor(200, 120, 0));
    case kId26Bitmap:
      return WordBitmap(QStringLiteral("ID26 is set"), QColor(90, 0, 160), 2 * kWordBitmapWidth);
    default:
      return QPixmap();
  }
}

MainDialog::MainDialog(MainDialogOptions options, drive::ScsiSender& sender, QWidget* parent)
    : QDialog(parent), options_(std::move(options)) {
  // Both values are set before BuildWindow, which chooses controls and layout by them.
  layout_ = options_.startup.layout;
  mode_ = options_.startup.settingMode;
  // The controller gets the window as its view before any widget exists, so it must not be asked
  // to show anything until BuildWindow is done.
  controller_ = std::make_unique<RunController>(static_cast<RunView&>(*this), options_.workers, sender);
  // The callbacks look up the setting files and LogRegClean each time they run, so they use the
  // settings that InitDialog loads later.
  idleCleaning_ = std::make_unique<IdleRegistryCleaning>(
      [this](int cycle) {
        return CleanUsbRegistry(cycle, MakeRegCleanSetup(CurrentSettingFiles(), Settings().LogRegClean), platform::Registry(), *this);
      },
      [this] { CleanDeviceInterfaces(MakeRegCleanSetup(CurrentSettingFiles(), Settings().LogRegClean), platform::Registry(), *this); },
      static_cast<RegCleanStatus&>(*this));
  BuildWindow();
  InitDialog();
}

// For a window destroyed without passing through done. After done this does nothing more, as
// Finish runs only once.
MainDialog::~MainDialog() { Finish(); }

// Gives null for an id that was not kept. The casts at the call sites pass null on, so text for an
// unknown control is dropped.
QWidget* MainDialog::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// Creates the same controls for both layouts, so that other methods can use the pointers without
// asking which layout is shown. The exception is clock_, which is not made in the mode with the
// setting label. The lambda keep gives a control its object name and enters it in controls_, where
// Control finds it.
void MainDialog::BuildWindow() {
  const bool automation = layout_ == WindowLayout::Automation;
  auto keep = [this](QWidget* w, int id) {
    Name(w, id);
    controls_[id] = w;
    return w;
  };

  start_ = new QPushButton(QStringLiteral("Start"), this);
  stop_ = new QPushButton(QStringLiteral("Stop"), this);
  report_ = new QPushButton(QStringLiteral("Report"), this);
  setting_ = new QPushButton(QStringLiteral("Setting"), this);
  testUsb_ = new QPushButton(automation ? QStringLiteral("Enable") : QStringLiteral("Test USB"), this);
  lampReset_ =
      new QPushButton(automation ? QStringLiteral("Reset") : QStringLiteral("Test All USB Devices"), this);
  quit_ = new QPushButton(QStringLiteral("Quit"), this);
  checkDevice_ = new QCheckBox(QStringLiteral("Check Device Setting"), this);
  sound_ = new QCheckBox(QStringLiteral("Enable SOUND"), this);
  dut_ = new QLineEdit(this);
  auto* dutLabel = new QLabel(QStringLiteral("Number of DUTs to test"), this);
  auto* errorLabel = new QLabel(QStringLiteral("Error Code Information:"), this);
  status_ = new ColorLabel(this);
  settingInfo_ = new ColorLabel(this);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, kProgressFull);
  progress_->setValue(0);
  runPicture_ = new QLabel(this);
  runPicture_->setMinimumSize(2 * kWordBitmapWidth, kWordBitmapHeight);
  runPicture_->setAlignment(Qt::AlignCenter);
  testerDate_ = new QLabel(this);
  counters_ = new QLabel(this);
  vidPid_ = new QLabel(QStringLiteral("VID=0000/PID=0000"), this);
  errorCodes_ = new QComboBox(this);
  for (const std::string& item : automation ? settings::AutomationWindowTexts() : settings::CompactWindowTexts()) {
    errorCodes_->addItem(Q(item));
  }

  keep(start_, kIdStart);
  keep(stop_, kIdStop);
  keep(report_, kIdReport);
  keep(setting_, kIdSetting);
  keep(testUsb_, kIdTestUsb);
  keep(lampReset_, kIdLampReset);
  keep(quit_, kIdCancel);
  keep(checkDevice_, kIdCheckDevice);
  keep(sound_, kIdSound);
  keep(dut_, kIdDut);
  keep(dutLabel, kIdDutLabel);
  keep(errorLabel, kIdErrorCodeLabel);
  keep(status_, kIdStatus);
  keep(progress_, kIdProgress);
  keep(runPicture_, kRunPictureId);
  keep(testerDate_, kIdTesterDate);
  keep(counters_, kIdCounters);
  keep(vidPid_, kIdVidPid);
  keep(errorCodes_, kIdErrorCodes);

  // 1151: the clock, or in mode 2 the setting-information label; 1150 otherwise.
  QWidget* clockPlace = nullptr;
  if (mode_ == kRecordModeWithLabel) {
    keep(settingInfo_, kIdClock);
    clockPlace = settingInfo_;
    // No member points to this second label; InitDialog reaches it through its id.
    auto* line = new ColorLabel(this);
    keep(line, kIdSettingInfo);
  } else {
    clock_ = new widgets::SevenSegmentClock(this);
    clock_->setMinimumSize(automation ? 260 : 200, automation ? 52 : 40);
    keep(clock_, kIdClock);
    keep(settingInfo_, kIdSettingInfo);
    clockPlace = clock_;
  }

  auto* ports = new QGridLayout;
  const int columns = automation ? kAutomationPortColumns : kCompactPortColumns;
  for (int p = 0; p < kPortBoxCount; ++p) {
    groups_[p] = new QGroupBox(QString::number(p + 1), this);
    keep(groups_[p], kIdFirstGroup + p);
    boxes_[p] = new ColorEdit(groups_[p]);
    boxes_[p]->setReadOnly(true);
    boxes_[p]->setAlignment(Qt::AlignCenter);
    boxes_[p]->setMinimumWidth(automation ? 140 : 96);
    keep(boxes_[p], kPortBoxBaseId + p);
    pictures_[p] = new QLabel(groups_[p]);
    pictures_[p]->setFixedSize(kBitmapWidth, kBitmapHeight);
    keep(pictures_[p], kPortPictureBaseId + p);
    auto* box = new QVBoxLayout(groups_[p]);
    box->setContentsMargins(4, 4, 4, 4);
    box->addWidget(boxes_[p]);
    box->addWidget(pictures_[p], 0, Qt::AlignHCenter);
    // Box 10 has p = 9: row 2, column 1 with four columns, or row 1, column 1 with eight.
    ports->addWidget(groups_[p], p / columns, p % columns);
  }

  auto* buttons = new QVBoxLayout;
  for (QWidget* w : std::initializer_list<QWidget*>{start_, stop_, report_, setting_, testUsb_, lampReset_,
                                                    checkDevice_, sound_, quit_}) {
    buttons->addWidget(w);
  }
  buttons->addStretch();

  auto* root = new QVBoxLayout(this);
  if (automation) {
    // Automation layout: big setting label and counters beside the clock, DUT count, 4 x 4 ports.
    auto* top = new QHBoxLayout;
    // In the label mode settingInfo_ already takes the clock's place, so the extra line goes here
    // instead. A widget has one place only: adding it twice would move it.
    top->addWidget(settingInfo_ == clockPlace ? static_cast<QWidget*>(Control(kIdSettingInfo)) : settingInfo_, 3);
    auto* side = new QVBoxLayout;
    side->addWidget(clockPlace);
    side->addWidget(vidPid_);
    side->addWidget(testerDate_);
    top->addLayout(side, 2);
    auto* countBox = new QVBoxLayout;
    countBox->addWidget(counters_);
    countBox->addWidget(dutLabel);
    countBox->addWidget(dut_);
    top->addLayout(countBox, 1);
    root->addLayout(top);
    root->addWidget(status_);
    auto* middle = new QHBoxLayout;
    middle->addLayout(ports, 1);
    middle->addLayout(buttons);
    root->addLayout(middle, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(runPicture_);
    bottom->addWidget(progress_, 1);
    bottom->addWidget(errorLabel);
    bottom->addWidget(errorCodes_, 1);
    root->addLayout(bottom);
  } else {
    // Compact layout: one row of labels, two rows of eight ports, buttons at the side.
    auto* top = new QHBoxLayout;
    top->addWidget(status_, 2);
    top->addWidget(clockPlace, 1);
    top->addWidget(runPicture_);
    root->addLayout(top);
    root->addWidget(mode_ == kRecordModeWithLabel ? Control(kIdSettingInfo) : settingInfo_);
    auto* middle = new QHBoxLayout;
    middle->addLayout(ports, 1);
    middle->addLayout(buttons);
    root->addLayout(middle, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(progress_, 1);
    bottom->addWidget(counters_);
    bottom->addWidget(errorLabel);
    bottom->addWidget(errorCodes_, 1);
    root->addLayout(bottom);
    // Controls of the automation layout only: kept (the run reads the DUT count) but not shown.
    for (QWidget* w : std::initializer_list<QWidget*>{dut_, dutLabel, sound_, vidPid_, testerDate_}) w->hide();
  }

  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(stop_, &QPushButton::clicked, this, [this] { OnStop(); });
  connect(report_, &QPushButton::clicked, this, [this] { OnReport(); });
  connect(setting_, &QPushButton::clicked, this, [this] { OnSetting(); });
  connect(testUsb_, &QPushButton::clicked, this, [this] { OnTestUsb(); });
  connect(lampReset_, &QPushButton::clicked, this, [this] { OnLampOrReset(); });
  // clicked reports the operator's clicks only. With toggled, the setChecked call in InitDialog
  // would write the configuration file at each start.
  connect(sound_, &QCheckBox::clicked, this, [this] { OnSound(); });
  connect(quit_, &QPushButton::clicked, this, [this] { reject(); });

  // The about box, where the system menu is not ours to extend: the window's context menu.
  auto* about = new QAction(QStringLiteral("&About ZQL_Test..."), this);
  about->setObjectName(QStringLiteral("aboutAction"));
  connect(about, &QAction::triggered, this, [this] {
    if (options_.hooks.about) options_.hooks.about(this);
  });
  addAction(about);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  // Hot keys for the whole program, as the station's keyboard or foot switch sends them.
  auto hotKey = [this](const char* keys, const char* name, std::function<void()> action) {
    auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
    shortcut->setObjectName(QString::fromLatin1(name));
    // Works while another window of the program has the focus, not just this one.
    shortcut->setContext(Qt::ApplicationShortcut);
    connect(shortcut, &QShortcut::activated, this, std::move(action));
  };
  // A shortcut does not pass through the button and so ignores its disabled state. Each action
  // therefore asks Idle itself, except stop, which is wanted just while ports run.
  hotKey("Ctrl+S", "LOWFORMAT_START", [this] { if (Idle()) OnStart(); });
  hotKey("Ctrl+R", "LOWFORMAT_RESULT", [this] { if (Idle()) OnReport(); });
  hotKey("Ctrl+T", "LOWFORMAT_STOP", [this] { OnStop(); });
  hotKey("Ctrl+U", "LOWFORMAT_BLINK", [this] { if (Idle()) OnTestUsb(); });
  hotKey("Ctrl+Q", "LOWFORMAT_QUIT", [this] { if (Idle()) reject(); });

  secondTimer_ = new QTimer(this);
  secondTimer_->setObjectName(QStringLiteral("timer1000"));
  secondTimer_->setInterval(kSecondTimerMs);
  connect(secondTimer_, &QTimer::timeout, this, [this] { OnSecondTimer(); });
  progressTimer_ = new QTimer(this);
  progressTimer_->setObjectName(QStringLiteral("progressTimer"));
  progressTimer_->setInterval(static_cast<int>(kProgressStepMs));
  connect(progressTimer_, &QTimer::timeout, this, [this] { OnProgressTimer(); });
  loopStartTimer_ = new QTimer(this);
  loopStartTimer_->setObjectName(QStringLiteral("loopStartTimer"));
  loopStartTimer_->setSingleShot(true);
  connect(loopStartTimer_, &QTimer::timeout, this, [this] { OnStart(); });
}

// The order matters: the setting file is loaded first, because the number of boxes, the
// controller's setup, the captions and the titles are taken from it. The controller is set up
// before its first use, and the scan thread starts only after that.
void MainDialog::InitDialog() {
  const StartupResult& start = options_.startup;
  const bool automationMode = mode_ >= kFirstAutomationMode;

  if (clock_) {
    clock_->SetBackColor(kClockBackColour);
    clock_->SetForeColor(kClockDotColour);
    clock_->ShowTime("%H:%M:%S");
  }

  controller_->Ports().window = this;

  // Setting-file messages of the load go to this window's error boxes.
  class Notices : public settings::SettingNotices {
   public:
    explicit Notices(MainDialog* dialog) : dialog_(dialog) {}
    void ErrorBox(const std::string& text) override {
      // The pointer turns null when the window is destroyed, and a message that comes later is
      // dropped instead of reaching a dead window.
      if (dialog_) dialog_->ErrorBox(text);
    }
    void LogLine(const std::string& text) override { ProgramLogLine(text); }

   private:
    QPointer<MainDialog> dialog_;
  };
  // The error boxes are connected for this one load and taken out again right after it.
  SetSettingNotices(std::make_shared<Notices>(this));
    LoadMpSettingFile();
  SetSettingNotices(nullptr);
  const settings::MpSettings& s = Settings();
  // 3 disks give eight boxes, 9 disks give the full set. It must be known before ResetPortBoxes
  // runs below, which hides the boxes beyond it.
  shownBoxes_ = s.disksUnderTest <= kFewPortsLimit ? kFewPortsLimit : kPortBoxCount;

  RunSetup setup;
  setup.settingMode = mode_;
  setup.configFile = start.files.configFile;
  setup.settingFile = start.files.settingFile;
  setup.commandLine = options_.commandLine;
  setup.logPlace.logFolder = start.config.logFolder;
  setup.logPlace.configFile = start.files.configFile;
  setup.logPlace.settingMode = mode_;
  setup.logPlace.activePackedFile = start.packedFile;
  setup.windowStart = platform::GetClock().Now();
  // Six bytes are indexed below, so a shorter address is treated like a missing one and
  // addressText_ is left as it is.
  if (auto address = platform::Network().FirstAdapterAddress(); address && address->size() >= 6) {
    const auto& a = *address;
    addressText_ = FormatText("%02X%02X%02X%02X%02X%02X", {a[0], a[1], a[2], a[3], a[4], a[5]});
  }
  setup.testerAddress = addressText_;
  setup.handler = options_.handler;
  setup.sockets = start.config.sockets.paths;
  controller_->Init(setup);

  ApplyLanguage(s.Language);

  settingInfo_->setText(Q(FormatText("PN=%s (Note:%s) VID/PID=%04X/%04X Vendor:%s Product:%s",
                                     {start.PN, start.Note, s.VID, s.PID, s.VENDOR_NAME, s.PRODUCT_NAME})));
  settingInfo_->SetTextColor(kSettingInfoDefaultColour);
  // In this mode settingInfo_ stands in the clock's place and shows just the part number and note;
  // the full line set above moves to the second label.
  if (mode_ == kRecordModeWithLabel) {
    settingInfo_->setText(Q(FormatText("PN:%s\nNote:%s", {start.PN, start.Note})));
    if (auto* line = dynamic_cast<ColorLabel*>(Control(kIdSettingInfo))) {
      line->setText(Q(FormatText("PN=%s (Note:%s) VID/PID=%04X/%04X Vendor:%s Product:%s",
                                 {start.PN, start.Note, s.VID, s.PID, s.VENDOR_NAME, s.PRODUCT_NAME})));
    }
    // SetBold has to come before SetFontNameSize, because it builds its font anew from the
    // widget's and would throw away the face and size.
    settingInfo_->SetBold(true);
    settingInfo_->SetFontNameSize(QStringLiteral("Arial"), start.config.FontSize);
    settingInfo_->SetTextColor(start.config.Color);
  }

  status_->setText(Q(start.files.programFolder.string()));
  status_->SetBold(true);
  status_->SetFontNameSize(QStringLiteral("Arial"), mode_ > 4 ? kStatusPointsAutomation : kStatusPointsCompact);
  status_->SetTextColor(kStatusProgramColour);

  if (automationMode) {
    dut_->setText(QStringLiteral("16"));
    dut_->setEnabled(false);
    settingInfo_->setText(Q(FormatText("%s\n%s", {start.PN, start.Note})));
    settingInfo_->SetBold(true);
    settingInfo_->SetFontNameSize(QStringLiteral("Arial"), start.config.FontSize);
    settingInfo_->SetTextColor(start.config.Color);
  }
  if (layout_ == WindowLayout::Automation) {
    // Shown in every automation layout (a command line gives it in any mode): left at its
    // template's zeros it would contradict the setting information beside it.
    vidPid_->setText(Q(FormatText("VID=%04X.PID=%04X", {s.VID, s.PID})));
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(kVidPidPoints);
    vidPid_->setFont(font);
  }

  // An empty version and one made of spaces count the same, and the title then ends with the
  // tool's own version. Otherwise a dot and the setting file's version follow it.
  if (s.Version.find_first_not_of(' ') == std::string::npos) {
    setWindowTitle(Q(FormatText("VK USB Mass Production Utility ver %s", {settings::kToolVersionText})));
  } else {
    setWindowTitle(Q(FormatText("VK USB Mass Production Utility ver %s.%s", {settings::kToolVersionText, s.Version})));
  }

  controller_->ResetPortBoxes();
  // The first scan opens every disk, and a slow one takes seconds: it runs as a rescan does, and
  // the window shows what it found once it is over.
  start_->setEnabled(false);
  // Both flags are set before the thread starts. While rescanning_ holds, starts and device
  // changes are put off, and the second timer, lamp button, settings, USB test and report do
  // nothing, so they do not touch the controller during the scan.
  rescanning_ = true;
  firstScan_ = true;
  rescan_ = std::thread([this] {
    controller_->Rescan();
    Post([this] { OnRescanDone(false); });
  });

  sound_->setChecked(s.soundOn == 1);
  checkDevice_->setChecked(LoadedValues().checkDeviceSetting);
  if (LoadedValues().checkDeviceSettingLocked) checkDevice_->setEnabled(false);
  // Replaces the number put in for the automation modes above: the setting file's count is what
  // the field shows.
  dut_->setText(QString::number(s.disksUnderTest));

  // The callback only copies the kind of event and posts it, so the work is done on the window
  // thread and not on the thread that reports the change.
  deviceListener_ = platform::DeviceEvents().Subscribe([this](const platform::DeviceEvent& event) {
    const uint32_t kind = static_cast<uint32_t>(event.kind);
    Post([this, kind] { OnDeviceChange(kind); });
  });

  // In the label mode the timer is not started, so the idle registry cleaning, which OnSecondTimer
  // drives, does not run there either.
  if (mode_ != kRecordModeWithLabel) secondTimer_->start();
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
}

// The part of the start that needs the scan's results. OnRescanDone calls it once, on the window
// thread, when the first scan is over.
void MainDialog::FinishFirstScan() {
  const StartupResult& start = options_.startup;
  const bool automationMode = mode_ >= kFirstAutomationMode;
  start_->setEnabled(controller_->DeviceCount() > 0);

  bool duplicate = false;
  // The sensor kits are looked at only when the tester ids are distinct, so at most one of the two
  // boxes appears.
  if (controller_->TesterIdsRepeated()) {
    ErrorBox("Some TESTERs may use the same ID, please double check");
    duplicate = true;
  } else if (controller_->SensorKitIdsRepeated() && start.useSensorKit != 0) {
    ErrorBox("Some SENSOR-KITs may use the same ID, please double check");
    duplicate = true;
  }
  // The quit is posted rather than done here, so that the rest of this method still finds a
  // working controller.
  if (duplicate) PostQuit();

  // The serial number is shown in hex with at least four digits: 26 appears as 001A.
  status_->setText(Q(FormatText(automationMode ? "%d devices, MAC=%s, SN=%04X" : "%d devices\nMAC=%s, SN=%04X",
                                {controller_->DeviceCount(), addressText_, controller_->CurrentSerialNumber()})));
  status_->SetTextColor(kStatusDevicesColour);
  controller_->MapSlotsToPorts();
  controller_->ReportUnopenedDisks();
  ReportStationGaps();

}

// Collects first and reports afterwards, so that each gap gets its own log line and its own
// notice. None of them keeps the station from running.
void MainDialog::ReportStationGaps() {
  const StartupResult& start = options_.startup;
  std::vector<std::string> gaps;
  if (!start.config.logPathRefusal.empty()) gaps.push_back(start.config.logPathRefusal);
  if (!start.config.sockets.refusal.empty()) gaps.push_back(start.config.sockets.refusal);
  // A station started for a test handler whose line is not open runs on, but no handler hears of
  // its runs: the operator must know, and why when the configuration names no device for it.
  const bool handlerMode =
      !start.commandLineNamed && SettingModeStart(start.settingMode).dialog == SelectionDialogKind::HandlerLink;
  if (handlerMode && !(options_.handler && options_.handler->line.IsOpen())) {
    std::string gap = "The test handler's line is not open: no handler hears of the runs";
    // Read again only to explain the closed line: the reason is added when the file cannot be
    // loaded or lacks the section, while a line closed for another cause gets the plain sentence.
    const auto config = platform::IniFile::Load(platform::FindFileNoCase(start.files.configFile));
    if (!config || !config->HasSection(platform::kSerialMapSection)) {
      gap += FormatText(" ([%s] is missing from %s)", {platform::kSerialMapSection, start.files.configFile.string()});
    }
    gaps.push_back(gap);
  }
  // Device changes heard late or not at all (no udev daemon) keep the port boxes behind the disks.
  if (std::string notice = platform::DeviceEvents().Notice(); !notice.empty()) gaps.push_back(std::move(notice));
  for (const std::string& gap : gaps) {
    ProgramLogLine(gap);
    ShowNotice(gap);
  }
}

void MainDialog::ApplyLanguage(int language) {
  struct Captions {
    const char* start;
    const char* stop;
    const char* report;
    const char* setting;
    const char* enableUsb;
    const char* quit;
    const char* errorCode;
    const char* duts;
    const char* reset;
    const char* sound;
  };
  static const Captions kTraditional = {"開始", "停止", "報告", "設定", "USB致能", "離開", "錯誤代碼",
                                        "DUT數目", "清除", "聲音開關"};
  static const Captions kSimplified = {"開始", "停止", "報告", "設定", "USB致能", "離開", "错误代码",
                                       "U盤數目", "清除", "音乐開關"};
  const Captions* c = language == 1 ? &kTraditional : language == 2 ? &kSimplified : nullptr;
  // Any language but 1 and 2 keeps the captions that BuildWindow gave.
  if (!c) return;
  auto set = [this](int id, const char* text) {
    QWidget* w = Control(id);
    // Buttons and check boxes share one base class, so this line serves both. An id that has no
    // control changes nothing.
    if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(QString::fromUtf8(text));
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(QString::fromUtf8(text));
  };
  set(kIdStart, c->start);
  set(kIdStop, c->stop);
  set(kIdReport, c->report);
  set(kIdSetting, c->setting);
  set(kIdTestUsb, c->enableUsb);
  set(kIdCancel, c->quit);
  set(kIdErrorCodeLabel, c->errorCode);
  if (mode_ >= kFirstAutomationMode) {
    set(kIdDutLabel, c->duts);
    set(kIdLampReset, c->reset);
    set(kIdSound, c->sound);
  }
}

// True while no bit is set in the mask, that is, while no port runs. This is a different question
// from the controller's Running, and OnDeviceChange asks both.
bool MainDialog::Idle() const { return controller_->Ports().runningMask.load() == 0; }

void MainDialog::ErrorBox(const std::string& text) {
  if (options_.hooks.errorBox) {
    options_.hooks.errorBox(this, text);
  } else {
    ShowMessageBox({this, "Error", text, BoxIcon::Error, BoxButtons::Ok, BoxAnswer::Ok});
  }
}

// ---- Port output from the workers ----

void MainDialog::Post(std::function<void()> work) { posted_.Post(this, std::move(work)); }

// Work queued by Post arrives as a wake-up event. posted_ recognises its own event, runs the work
// and uses the event up; all others go on to QDialog.
bool MainDialog::event(QEvent* event) {
  if (posted_.RunIfWakeUp(event)) return true;
  return QDialog::event(event);
}

void MainDialog::SetText(int controlId, const std::string& text) {
  // Posts even when called on the window thread, unlike the view methods further down, which act
  // at once there. Text and id are captured as copies, and the control is looked up only when the
  // work runs.
  Post([this, controlId, text] {
    QWidget* w = Control(controlId);
    if (auto* edit = qobject_cast<QLineEdit*>(w)) edit->setText(Q(text));
    else if (auto* label = qobject_cast<QLabel*>(w)) label->setText(Q(text));
  });
}

void MainDialog::ShowPicture(int pictureId, int bitmapId) {
  Post([this, pictureId, bitmapId] {
    if (auto* label = qobject_cast<QLabel*>(Control(pictureId))) {
      // ResetPortBoxes hides the pictures beyond shownBoxes_, so a picture meant to be seen has to
      // be shown again.
      label->show();
      ShowBitmap(label, bitmapId);
    }
  });
}

void MainDialog::PostEndOfRun(int first, int second) {
  Post([this, first, second] {
    // Only this exact pair of values ends a run; any other pair is ignored.
    if (first == kEndOfRunFirst && second == kEndOfRunSecond) OnTestDone();
  });
}

void MainDialog::PostStart() { Post([this] { OnStart(); }); }
void MainDialog::PostStop() { Post([this] { OnStop(); }); }
void MainDialog::PostQuit() {
  Post([this] {
    // Lets reject through even while a run is on, which it refuses to an ordinary quit.
    forceQuit_ = true;
    reject();
  });
}

void MainDialog::ShowBitmap(QLabel* label, int bitmapId) {
  // Keeps the id with the label, since the pixmap itself does not tell which picture it is.
  label->setProperty("bitmap", bitmapId);
  QPixmap pixmap = MakeWindowBitmap(bitmapId);
  if (pixmap.isNull()) {
    label->clear();
  } else {
    label->setPixmap(pixmap);
  }
}

// ---- Run control ----

void MainDialog::OnStart() {
  // A start during a scan is remembered in a flag, so several of them lead to one start.
  // OnRescanDone carries it out.
  if (rescanning_) {
    startAfterRescan_ = true;
    return;
  }
  StartRequest request;
  request.dutText = dut_->text().toStdString();
  request.checkDeviceSetting = checkDevice_->isChecked();
  request.debug = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
  // A start has three steps: BeginStart here, ScanForStart on the scan thread and FinishStart in
  // OnRescanDone. The request is read from the controls now, so changes made during the scan do
  // not count for this run.
  if (!controller_->BeginStart(request)) {
    // A stop that waited for this start is dropped with it; left set, it would stop the next run
    // as soon as it began.
    stopAfterStart_ = false;
    return;
  }
  // Start opens every disk again, and a slow one takes seconds: the scan runs as a rescan does.
  rescanning_ = true;
  // Tells OnRescanDone that this scan belongs to a start and that FinishStart has to follow.
  startScan_ = true;
  rescan_ = std::thread([this] {
    controller_->ScanForStart();
    Post([this] { OnRescanDone(false); });
  });
}

void MainDialog::OnStop() {
  // The run a Start is opening the disks for (or waiting to) has no stop of its own yet: it gets
  // the Stop once it runs, and ends as a stopped run that the handler hears of.
  if (Starting()) {
    stopAfterStart_ = true;
    return;
  }
  controller_->Stop();
}

void MainDialog::OnTestDone() {
  controller_->EndOfRun();
  // Ticks the bar at once if it is still moving, instead of leaving it to the next interval.
  if (progressTimer_->isActive()) OnProgressTimer();
}

// A change takes one of three ways: it waits while a scan is on, goes straight to the controller
// during a run, or else gets a scan of its own on the thread.
void MainDialog::OnDeviceChange(uint32_t event) {
  if (finished_) return;
  if (rescanning_) {
    // Kept in order of arrival; OnRescanDone takes them from the front.
    waitingChanges_.push_back(event);
    return;
  }
  // During a run the controller takes no notice of a change, and says so at once.
  if (controller_->Running() || !Idle()) {
    if (controller_->OnDeviceChange(event)) start_->setFocus();
    return;
  }
  rescanning_ = true;
  rescan_ = std::thread([this, event] {
    const bool changed = controller_->OnDeviceChange(event);
    Post([this, changed] { OnRescanDone(changed); });
  });
}

// The single end point of all scans, on the window thread. The order is fixed: the thread is
// joined, the scan's own follow-up is done according to its flag, then a waiting device change is
// taken, and last a waiting start.
void MainDialog::OnRescanDone(bool changed) {
  // Posting this call is the thread's last act, so the join hardly waits. It is still needed,
  // because assigning a new thread to a joinable one ends the program.
  if (rescan_.joinable()) rescan_.join();
  rescanning_ = false;
  // After Finish the controller is shut down, so nothing below may run.
  if (finished_) return;
  if (firstScan_) {
    firstScan_ = false;
    FinishFirstScan();
  }
  if (lampScan_) {
    lampScan_ = false;
    lampReset_->setEnabled(true);
  }
  if (startScan_) {
    startScan_ = false;
    if (controller_->FinishStart()) {
      idleCleaning_->RunStarted();
      // The stop was asked for while the disks were being opened. It is given only now that the
      // run exists, and not at all if FinishStart refused.
      if (stopAfterStart_) controller_->Stop();
    }
    stopAfterStart_ = false;
  }
  if (changed) start_->setFocus();
  if (!waitingChanges_.empty()) {
    const uint32_t next = waitingChanges_.front();
    waitingChanges_.pop_front();
    // One change is taken per pass. If it begins a scan, the end of that scan comes back here for
    // the next one; startAfterRescan_ stays set meanwhile, so the start follows the changes.
    OnDeviceChange(next);
    return;
  }
  if (startAfterRescan_) {
    startAfterRescan_ = false;
    OnStart();
  }
}

// The test by which the view methods decide between acting at once and posting themselves.
bool MainDialog::OnWindowThread() const { return QThread::currentThread() == thread(); }

void MainDialog::OnSecondTimer() {
  if (rescanning_) return;  // the controller is the rescan's until it ends
  // After a run the clock keeps showing the run time in its own colour until the controller says
  // it may go back to the time of day.
  if (clock_ && controller_->ClockBackToTime()) {
    clock_->SetBackColor(kClockBackColour);
    clock_->ShowTime("%H:%M:%S");
  }
  if (idleCleaning_->OnTimer(controller_->Running(), controller_->DeviceCount() > 0)) {
    // The bar goes back to zero when the cleaning reports true, unless the progress timer is
    // moving it.
    if (!progressTimer_->isActive()) progress_->setValue(0);
  }
}

// The window only keeps the position between ticks: the controller gets the old one and returns
// the next, with the word whether the timer goes on.
void MainDialog::OnProgressTimer() {
  RunController::ProgressTick tick = controller_->OnProgressTimer(progressPosition_);
  progressPosition_ = tick.position;
  progress_->setValue(progressPosition_);
  if (!tick.goesOn) progressTimer_->stop();
}

void MainDialog::OnLampOrReset() {
  if (rescanning_) return;
  // In these two modes the button clears the counters, which needs no disk scan and is done at
  // once. In the others it toggles the lamps on the scan thread.
  if (mode_ == 5 || mode_ == 6) {
    controller_->ResetCounters();
    return;
  }
  // The lamps' scan opens every disk again: it runs as a rescan does.
  lampReset_->setEnabled(false);
  rescanning_ = true;
  // Makes OnRescanDone enable the button again once the lamps are done.
  lampScan_ = true;
  rescan_ = std::thread([this] {
    controller_->ToggleLamps();
    Post([this] { OnRescanDone(false); });
  });
}

void MainDialog::OnSetting() {
  if (rescanning_) return;  // the rescan reads the settings
  // Without a hook, or when it returns false, neither the configuration file nor the title is
  // touched.
  if (options_.hooks.configure && options_.hooks.configure(this)) {
    WriteT1T2Function(options_.startup.files.configFile);
    setWindowTitle(Q(FormatText("USB Mass Production Test(m) Utility ver %s  ", {settings::kToolVersionText})));
  }
}

void MainDialog::OnTestUsb() {
  if (!rescanning_ && Idle() && options_.hooks.testUsb) options_.hooks.testUsb(this);
}

void MainDialog::OnReport() {
  if (!rescanning_ && options_.hooks.report) options_.hooks.report(this);
}

void MainDialog::OnSound() {
  const bool on = sound_->isChecked();
  // The loaded settings and the configuration file are changed together, so that they agree.
  EditSettings().soundOn = on ? 1 : 0;
  WriteSoundEnable(options_.startup.files.configFile, on);
}

// ---- RunView ----

void MainDialog::SetStatus(const std::string& text, uint32_t colour) {
  // On another thread the method posts a call to itself and returns at once. The text is captured
  // by value, as the caller's string may be gone when the work runs. The other view methods below
  // hop threads in the same manner.
  if (!OnWindowThread()) return Post([=, this] { SetStatus(text, colour); });
  status_->setText(Q(text));
  if (colour != kKeepColour) status_->SetTextColor(colour);
}

// Not modal to the thread: a handler's next command must still reach the window while the
// operator reads the box.
void MainDialog::ShowNotice(const std::string& text) {
  if (!OnWindowThread()) return Post([=, this] { ShowNotice(text); });
  if (options_.hooks.notice) {
    options_.hooks.notice(this, text);
    return;
  }
  OpenMessageBox({this, windowTitle().toStdString(), text, BoxIcon::Warning, BoxButtons::Ok, BoxAnswer::Ok});
}

void MainDialog::EnableRunControls(bool enabled) {
  if (!OnWindowThread()) return Post([=, this] { EnableRunControls(enabled); });
  // stop_ is not in the list, so a run that disables the other buttons can still be stopped.
  for (QWidget* w : std::initializer_list<QWidget*>{start_, report_, setting_, testUsb_, lampReset_, quit_}) {
    w->setEnabled(enabled);
  }
}

void MainDialog::EnableStart(bool enabled) {
  if (!OnWindowThread()) return Post([=, this] { EnableStart(enabled); });
  start_->setEnabled(enabled);
}

void MainDialog::ResetPortBoxes() {
  if (!OnWindowThread()) return Post([=, this] { ResetPortBoxes(); });
  for (int p = 0; p < kPortBoxCount; ++p) {
    boxes_[p]->clear();
    ShowBitmap(pictures_[p], kNoBitmap);
    boxes_[p]->SetBackColor(kPortBoxBackColour);
    // With shownBoxes_ at 8, ports 0 to 7 are visible and the rest are hidden together with their
    // group boxes.
    const bool shown = p < shownBoxes_;
    groups_[p]->setVisible(shown);
    boxes_[p]->setVisible(shown);
    pictures_[p]->setVisible(shown);
  }
  // The run picture goes back to the idle one, which depends on the ID26 option as it is now.
  ShowBitmap(runPicture_, IdlePicture(CopyPreFormatOptions().ID26));
}

void MainDialog::SetPortBoxText(uint32_t port, const std::string& text) {
  if (!OnWindowThread()) return Post([=, this] { SetPortBoxText(port, text); });
  // A port outside the window is ignored. The number is unsigned, so the upper bound is the only
  // check needed.
  if (port < kPortBoxCount) boxes_[port]->setText(Q(text));
}

void MainDialog::ClearPortPicture(uint32_t port) {
  if (!OnWindowThread()) return Post([=, this] { ClearPortPicture(port); });
  if (port < kPortBoxCount) ShowBitmap(pictures_[port], kNoBitmap);
}

void MainDialog::ShowRunPicture(int bitmapId) {
  if (!OnWindowThread()) return Post([=, this] { ShowRunPicture(bitmapId); });
  ShowBitmap(runPicture_, bitmapId);
}

void MainDialog::ShowCounters(const CounterDisplay& display) {
  if (!OnWindowThread()) return Post([=, this] { ShowCounters(display); });
  testerDate_->setText(Q(display.testerDate));
  counters_->setText(Q(display.counts));
}

void MainDialog::ShowRunTime(const std::string& text) {
  if (!OnWindowThread()) return Post([=, this] { ShowRunTime(text); });
  if (!clock_) return;
  // The colour marks a run time rather than the time of day; OnSecondTimer sets it back later.
  clock_->SetBackColor(kClockRunTimeBackColour);
  clock_->SetText(text);
}

void MainDialog::PlayEndSound(bool) {
  // The posted work uses nothing of the window, and the beep is the same whatever the argument.
  if (!OnWindowThread()) return Post([] { QApplication::beep(); });
  QApplication::beep();
}

void MainDialog::StartProgress() {
  if (!OnWindowThread()) return Post([=, this] { StartProgress(); });
  if (progressTimer_->isActive()) return;  // at most one progress runs
  // A new progress starts from zero, and OnProgressTimer moves it from there at each tick.
  progressPosition_ = 0;
  progress_->setValue(0);
  progressTimer_->start();
}

void MainDialog::SetProgress(int position) {
  if (!OnWindowThread()) return Post([=, this] { SetProgress(position); });
  // Stored as well as shown, so that a progress still running goes on from here and does not jump
  // back.
  progressPosition_ = position;
  progress_->setValue(position);
}

void MainDialog::ScheduleStart(uint32_t delayMs) {
  if (!OnWindowThread()) return Post([=, this] { ScheduleStart(delayMs); });
  // Starting the timer again replaces a start still pending, so two requests lead to one run,
  // timed from the later one.
  loopStartTimer_->start(static_cast<int>(delayMs));
}

// The status line of the registry cleaning, which OnSecondTimer drives on the window thread, so no
// hop is made.
void MainDialog::ShowStatus(const std::string& text) {
  status_->setText(Q(text));
  status_->SetTextColor(kRegCleanTextColor);
  // Draws at once: the cleaning keeps the window thread busy, and an ordinary update would show
  // only after it.
  status_->repaint();
}

// ---- Leaving ----

void MainDialog::reject() {
  // Covers the Quit button, the Escape key and closing the window alike, as they all end in
  // reject. PostQuit is the way round it.
  if (controller_->Running() && !forceQuit_) return;
  QDialog::reject();
}

void MainDialog::done(int result) {
  // The scan thread and the timers are stopped before the dialog reports its result to whoever
  // waits for it.
  Finish();
  QDialog::done(result);
}

// The flag is set first, so that a change or the end of a scan that is still posted finds it and
// does nothing. Then the sources of new work go, then the scan thread, then the timers and last
// the controller.
void MainDialog::Finish() {
  if (finished_) return;
  finished_ = true;
  if (deviceListener_ != 0) platform::DeviceEvents().Unsubscribe(deviceListener_);
  deviceListener_ = 0;
  // A rescan in progress ends before the controller does; what it posted is never run. Its wait
  // for a late disk, or a worker's, ends now rather than at the late limit.
  controller_->StopLateWaits();
  // Must come before Shutdown, since the thread still calls the controller. A thread left joinable
  // would also end the program when the window is destroyed.
  if (rescan_.joinable()) rescan_.join();
  waitingChanges_.clear();
  secondTimer_->stop();
  progressTimer_->stop();
  loopStartTimer_->stop();
  controller_->Shutdown();
  // Cleared only if it still names this window, so that another window's entry is not taken away.
  if (controller_ && controller_->Ports().window == this) controller_->Ports().window = nullptr;
  // The active setting file was written for this program run only.
  std::error_code ec;
  // The form with an error code does not throw when the file is missing or locked, which matters
  // because the destructor comes through here.
  fs::remove(platform::FindFileNoCase(options_.startup.files.programFolder / kActiveSettingFileName), ec);
}

}  // namespace zql::mptool
