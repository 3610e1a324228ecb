/*
 * Drives the configuration dialog's model without a window: scripted answers take the place of the
 * password dialogs, and the messages shown are recorded. A test prepares the settings records and
 * the configuration file, opens a model over them, usually unlocks it, edits its text fields, runs
 * one command and compares fields, messages and settings. The file has to be written before the
 * model is opened, because the lock and the sound state are expected to be right from the opening
 * on. Commands that change the settings receive the record as an argument, so the tests can tell
 * whether a refused command left it alone.
 */
#include "mptool/config_dialog_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>

#include "platform/ini_file.h"

namespace zql::mptool {
namespace {

namespace fs = std::filesystem;
namespace ids = config_ids;

// Answers are taken from queues loaded beforehand, one per question. An empty queue answers
// nullopt, which the model takes as a cancel, so a forgotten answer shows up as a cancelled dialog
// rather than as a crash.
class RecordingPrompts : public ConfigDialogPrompts {
 public:
  void ShowMessage(const std::string& text, MessageIcon icon) override {
    messages.push_back(text);
    icons.push_back(icon);
  }
  std::optional<std::string> AskPassword() override {
    // Counted before the answer is looked up, so a cancelled question counts too: the "cancelled"
    // case expects 1.
    ++passwordAsked;
    return Next(passwords);
  }
  std::optional<PasswordChange> AskPasswordChange() override { return Next(changes); }

  std::deque<std::optional<std::string>> passwords;
  std::deque<std::optional<PasswordChange>> changes;
  std::vector<std::string> messages;
  std::vector<MessageIcon> icons;
  int passwordAsked = 0;

 private:
  template <typename T>
  static std::optional<T> Next(std::deque<std::optional<T>>& q) {
    // front() on an empty deque is undefined, so this test has to come first.
    if (q.empty()) return std::nullopt;
    // Copied out before pop_front destroys the element. A queued nullopt is returned as it stands
    // and looks to the caller just like an empty queue.
    auto v = q.front();
    q.pop_front();
    return v;
  }
};

class ConfigDialog : public ::testing::Test {
 protected:
  ConfigDialog() {
    // The process id and the test name keep test processes that run side by side out of each
    // other's folder.
    dir_ = fs::path(::testing::TempDir()) /
           ("zql_cfgdlg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left behind by an aborted run could otherwise supply a stale CFG1.INI with another
    // password.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Just the path: until WriteConfig is called there is no file, and the built-in default
    // password applies.
    config_ = dir_ / "CFG1.INI";

    mp_.VID = 0x1D2C;
    mp_.PID = 0x0005;
    // Padded to the full field widths, 8 characters here and 16 for the product name, the same
    // limits that Validation probes.
    mp_.VENDOR_NAME = "VKTEST  ";
    mp_.PRODUCT_NAME = "FLASH DISK      ";
    mp_.nicknameCapacityMB = 256;
    // Differs from what Get Boundary yields for 256 (2520 and 2452), so an untouched field can be
    // told from a filled one.
    mp_.BOUNDARY_CHECK = 2600;
    mp_.BOUNDARY_CHECK_LOW = 2400;
    mp_.FEATURE = 2;
    mp_.disksUnderTest = 8;
    mp_.Location = "LINE2";
    format_.TEST = 1;
    format_.TEST_ALLBLOCK = 0;
  }
  ~ConfigDialog() override { fs::remove_all(dir_); }

  void WriteConfig(const std::string& text) {
    // Binary keeps the \r\n of the texts as written. Opening truncates, so in a loop each case
    // replaces the file of the case before.
    std::ofstream out(config_, std::ios::binary);
    out << text;
  }
  ConfigDialogModel Open() { return ConfigDialogModel(mp_, format_, config_, GetSupervisorKeys()); }
  // A model with the default password typed in.
  ConfigDialogModel OpenUnlocked() {
    ConfigDialogModel m = Open();
    // Holds only while the file stores no password of its own; a test that stores one has to
    // unlock by itself.
    prompts_.passwords.push_back("5830617");
    m.CheckSupervisorPassword(prompts_);
    // EXPECT, not ASSERT: a fatal assertion returns without a value and cannot stand in a function
    // that returns a model.
    EXPECT_FALSE(m.Locked());
    return m;
  }

  fs::path dir_;
  fs::path config_;
  settings::MpSettings mp_;
  settings::PreFormatOptions format_;
  RecordingPrompts prompts_;
};

TEST_F(ConfigDialog, FieldsFilledFromTheSettings) {
  // More than the dialog can show: 20 in the settings comes back as 16.
  mp_.disksUnderTest = 20;
  WriteConfig("[OPERATOR]\r\nSOUND_ENABLE=0\r\n");
  ConfigDialogModel m = Open();
  const ConfigFields& f = m.Fields();
  // The ids are shown as four upper-case hexadecimal digits with leading zeros, so 5 reads "0005";
  // the sizes and boundaries are decimal.
  EXPECT_EQ(f.VID, "1D2C");
  EXPECT_EQ(f.PID, "0005");
  EXPECT_EQ(f.VENDOR_NAME, "VKTEST  ");
  EXPECT_EQ(f.PRODUCT_NAME, "FLASH DISK      ");
  EXPECT_EQ(f.deviceSize, "256");
  EXPECT_EQ(f.boundaryHigh, "2600");
  EXPECT_EQ(f.boundaryLow, "2400");
  EXPECT_TRUE(f.TEST);
  EXPECT_FALSE(f.TEST_ALLBLOCK);
  EXPECT_EQ(m.CheckedFeatureButton(), 1107);
  EXPECT_EQ(m.DisksUnderTest(), 16);
  EXPECT_FALSE(m.SoundEnabled());

  mp_.FEATURE = 4;  // no button of the group stands for it
  fs::remove(config_);
  ConfigDialogModel other = Open();
  EXPECT_EQ(other.CheckedFeatureButton(), std::nullopt);
  EXPECT_TRUE(other.SoundEnabled());
}

TEST_F(ConfigDialog, ControlsLockedUntilThePassword) {
  const int fields[] = {ids::kVid, ids::kPid, ids::kVendorName, ids::kProductName, ids::kDeviceSize,
                        ids::kBoundaryHigh, ids::kBoundaryLow, ids::kScanTest, ids::kGetBoundary, ids::kSetBoundary,
                        ids::kChangePassword, ids::kTestFunctionT1, ids::kTestFunctionT1T2};
  ConfigDialogModel m = Open();
  ASSERT_TRUE(m.Locked());
  for (int id : fields) EXPECT_FALSE(m.Enabled(id)) << id;
  // Scan & Test is on in the fixture, so it is the lock alone that disables this control.
  EXPECT_FALSE(m.Enabled(ids::kEveryBlock));
  EXPECT_TRUE(m.Enabled(ids::kPasswordButton));
  EXPECT_FALSE(m.Visible(ids::kChangePassword));

  prompts_.passwords.push_back("5830617");
  m.CheckSupervisorPassword(prompts_);
  ASSERT_FALSE(m.Locked());
  for (int id : fields) EXPECT_TRUE(m.Enabled(id)) << id;
  EXPECT_TRUE(m.Visible(ids::kChangePassword));

  // On Every Block follows Scan & Test; the feature is never chosen here; the test function
  // group stays hidden.
  EXPECT_TRUE(m.Enabled(ids::kEveryBlock));
  // Written straight into the field with no call to tell the model, so Enabled has to work from
  // the current value.
  m.Fields().TEST = false;
  EXPECT_FALSE(m.Enabled(ids::kEveryBlock));
  for (int id : ids::kFeature) EXPECT_FALSE(m.Enabled(id)) << id;
  for (int id : {ids::kTestFunctionGroup, ids::kTestFunctionT1, ids::kTestFunctionT1T2}) EXPECT_FALSE(m.Visible(id));
}

TEST_F(ConfigDialog, PasswordButton) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> typed;  // nullopt: cancelled
    bool unlocked;
    int asked;
    std::vector<std::string> messages;
  };
  std::string scrambled = EncodeScrambledPassword("line7", GetSupervisorKeys()).value();
  // Not an empty text: the form is 62 characters even for an empty password, beginning with the
  // end marker. A key with no value would test something else.
  std::string scrambledEmpty = EncodeScrambledPassword("", GetSupervisorKeys()).value();
  // A stored password replaces the default instead of standing beside it. In the last case "x" is
  // queued but must stay unused, which the count of 0 proves.
  const Case cases[] = {
      {"built-in default", "", "5830617", true, 1, {}},
      {"wrong", "", "5830618", false, 1, {"Your PASSWORD is not correct"}},
      {"cancelled", "", std::nullopt, false, 1, {}},
      {"stored scrambled", "[OPERATOR]\nUser=" + scrambled + "\n", "line7", true, 1, {}},
      {"default no longer", "[OPERATOR]\nUser=" + scrambled + "\n", "5830617", false, 1,
       {"Your PASSWORD is not correct"}},
      {"empty: unlocked at opening", "[OPERATOR]\nUser=" + scrambledEmpty + "\n", "x", true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config);
    ConfigDialogModel m = Open();
    RecordingPrompts prompts;
    prompts.passwords.push_back(c.typed);
    m.CheckSupervisorPassword(prompts);
    EXPECT_EQ(m.Locked(), !c.unlocked);
    EXPECT_EQ(prompts.passwordAsked, c.asked);
    EXPECT_EQ(prompts.messages, c.messages);
  }
}

TEST_F(ConfigDialog, ChangePassword) {
  struct Case {
    const char* name;
    std::optional<PasswordChange> change;  // nullopt: cancelled
    std::vector<std::string> messages;
    std::optional<std::string> nowAccepted;  // nullopt: the default still applies
  };
  // The checks run in order, old password, then confirmation, then the store, and the first
  // failure ends the change with a single message.
  const Case cases[] = {
      {"cancelled", std::nullopt, {}, std::nullopt},
      {"old wrong", PasswordChange{"1234", "abc", "abc"}, {"Your PASSWORD is not correct"}, std::nullopt},
      {"not confirmed", PasswordChange{"5830617", "abc", "abd"}, {"Your new PASSWORD is not confirmed"}, std::nullopt},
      {"changed", PasswordChange{"5830617", "abc", "abc"}, {}, "abc"},
      {"changed to empty", PasswordChange{"5830617", "", ""}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewriting the file also drops the hash stored by the case before, so the default password
    // unlocks the dialog again.
    WriteConfig("[OPERATOR]\r\nDUTs=8\r\n");
    ConfigDialogModel m = OpenUnlocked();
    RecordingPrompts prompts;
    prompts.changes.push_back(c.change);
    m.ChangeSupervisorPassword(prompts);
    EXPECT_EQ(prompts.messages, c.messages);

    // Read afresh from the disk, which proves that the file changed and not just the open model.
    SupervisorPassword stored = LoadSupervisorPassword(config_);
    std::string expected = c.nowAccepted.value_or("5830617");
    EXPECT_TRUE(stored.Matches(expected));
    // Asks whether the optional holds a value, not whether the text is empty: after "changed to
    // empty" it holds "", so the default must no longer match.
    EXPECT_EQ(stored.Matches("5830617"), !c.nowAccepted);

    // The open dialog takes the new password for the next change, and the next opening
    // asks for it (or, when it is empty, does not ask).
    RecordingPrompts again;
    again.changes.push_back(PasswordChange{expected, "zz", "zz"});
    m.ChangeSupervisorPassword(again);
    EXPECT_TRUE(again.messages.empty());
    ConfigDialogModel next = Open();
    // The second change stored "zz", so the next opening is locked in every case, also where the
    // first change had emptied the password.
    EXPECT_TRUE(next.Locked());
  }
}

TEST_F(ConfigDialog, EmptyPasswordOpensUnlockedNextTime) {
  ConfigDialogModel m = OpenUnlocked();
  RecordingPrompts prompts;
  prompts.changes.push_back(PasswordChange{"5830617", "", ""});
  m.ChangeSupervisorPassword(prompts);
  ASSERT_TRUE(prompts.messages.empty());
  // The file holds only a salted hash, yet the new model has to recognise from it that the
  // password is empty.
  EXPECT_FALSE(Open().Locked());
}

TEST_F(ConfigDialog, ChangeThatCannotBeSavedKeepsTheOldPassword) {
  // The parent folder does not exist, so the store must fail, while the default password still
  // unlocks the dialog.
  config_ = dir_ / "missing" / "CFG1.INI";
  ConfigDialogModel m = OpenUnlocked();
  RecordingPrompts prompts;
  prompts.changes.push_back(PasswordChange{"5830617", "abc", "abc"});
  m.ChangeSupervisorPassword(prompts);
  ASSERT_EQ(prompts.messages.size(), 1u);
  prompts.changes.push_back(PasswordChange{"5830617", "abd", "abd"});
  prompts.messages.clear();
  m.ChangeSupervisorPassword(prompts);  // the old password is still the one asked for
  ASSERT_EQ(prompts.messages.size(), 1u);
  // Had the model adopted "abc" although the save failed, the old password would now be refused
  // with this text. A second save failure is the message expected instead.
  EXPECT_NE(prompts.messages[0], "Your PASSWORD is not correct");
}

TEST_F(ConfigDialog, GetBoundary) {
  struct Case {
    std::string size;
    std::string high;
    std::string low;
    std::vector<std::string> messages;
  };
  const std::string refused = "Please Enter Appropriate Capacity";
  // A listed capacity fills both boundaries, and a leading space does no harm. 300 is a number
  // without an entry and leaves 2600 and 2400 standing. 32767 and 99999 bring the range message
  // first and then the refusal.
  const Case cases[] = {
      {"64", "630", "625", {}},
      {"256", "2520", "2452", {}},
      {" 2048", "20160", "20000", {}},
      {"300", "2600", "2400", {refused}},
      {"0", "2600", "2400", {refused}},
      {"abc", "2600", "2400", {refused}},
      {"32767", "2600", "2400", {"Pleaese Enter Integer Value Between 0 to 32767", refused}},
      {"99999", "2600", "2400", {"Pleaese Enter Integer Value Between 0 to 32767", refused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new model per case, so that the boundaries start from 2600 and 2400 again.
    ConfigDialogModel m = OpenUnlocked();
    RecordingPrompts prompts;
    m.Fields().deviceSize = c.size;
    m.GetBoundary(prompts);
    EXPECT_EQ(m.Fields().boundaryHigh, c.high);
    EXPECT_EQ(m.Fields().boundaryLow, c.low);
    EXPECT_EQ(prompts.messages, c.messages);
  }
}

TEST_F(ConfigDialog, SetBoundaryStoresAtOnce) {
  ConfigDialogModel m = OpenUnlocked();
  m.Fields().deviceSize = "512";
  RecordingPrompts prompts;
  m.GetBoundary(prompts);
  // Writes the record at once, without Accept: for 512 the fields hold 5040 and 5000, and both
  // arrive in mp_.
  m.SetBoundary(prompts, mp_);
  EXPECT_EQ(mp_.BOUNDARY_CHECK, 5040u);
  EXPECT_EQ(mp_.BOUNDARY_CHECK_LOW, 5000u);
  EXPECT_EQ(prompts.messages, std::vector<std::string>{"Setting Boundary Check OK"});
  // The dialog is then cancelled: nothing more is written, the boundaries stay set.

  m.Fields().boundaryLow = "-1";
  prompts.messages.clear();
  m.SetBoundary(prompts, mp_);
  EXPECT_EQ(mp_.BOUNDARY_CHECK_LOW, 5000u);
  ASSERT_EQ(prompts.messages.size(), 1u);
  EXPECT_NE(prompts.messages[0], "Setting Boundary Check OK");
}

TEST_F(ConfigDialog, Validation) {
  struct Case {
    // A pointer to member lets one table reach any of the text fields.
    std::string ConfigFields::*field;
    std::string value;
    std::optional<int> refusedAt;
  };
  // The ids take 1 to 4 hexadecimal digits, so "10000" is refused; the numbers run from 0 to 32767
  // and may have blanks around them, but not be empty.
  const Case cases[] = {
      {&ConfigFields::VID, "ffff", std::nullopt},
      {&ConfigFields::VID, "0", std::nullopt},
      {&ConfigFields::VID, "10000", ids::kVid},
      {&ConfigFields::VID, "G1", ids::kVid},
      {&ConfigFields::VID, "", ids::kVid},
      {&ConfigFields::PID, "12 4", ids::kPid},
      {&ConfigFields::VENDOR_NAME, "12345678", std::nullopt},
      {&ConfigFields::VENDOR_NAME, "123456789", ids::kVendorName},
      {&ConfigFields::PRODUCT_NAME, std::string(16, 'P'), std::nullopt},
      {&ConfigFields::PRODUCT_NAME, std::string(17, 'P'), ids::kProductName},
      {&ConfigFields::deviceSize, "32767", std::nullopt},
      {&ConfigFields::deviceSize, "32768", ids::kDeviceSize},
      {&ConfigFields::boundaryHigh, " 0 ", std::nullopt},
      {&ConfigFields::boundaryHigh, "-1", ids::kBoundaryHigh},
      {&ConfigFields::boundaryHigh, "12a", ids::kBoundaryHigh},
      {&ConfigFields::boundaryLow, "", ids::kBoundaryLow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ConfigDialogModel m = OpenUnlocked();
    // The call and the dots bind tighter than .*, so this reads as m.Fields().*(c.field).
    m.Fields().*c.field = c.value;
    auto error = m.Validate();
    // Only one field is altered and the others stay valid, so the id returned must be that of the
    // altered control.
    EXPECT_EQ(error ? std::optional<int>(error->controlId) : std::nullopt, c.refusedAt);
    if (error) {
      EXPECT_FALSE(error->message.empty());
    }
  }
}

TEST_F(ConfigDialog, OkWritesTheFieldsBack) {
  ConfigDialogModel m = OpenUnlocked();
  ConfigFields& f = m.Fields();
  f.VID = "abcd";
  f.PID = "12";
  f.VENDOR_NAME = "NEWV";
  f.PRODUCT_NAME = "NEW PRODUCT";
  f.deviceSize = "1024";
  f.boundaryHigh = "10080";
  f.boundaryLow = "10000";
  f.TEST = false;
  // On Every Block is disabled while Scan & Test is off, but its value is still written back.
  f.TEST_ALLBLOCK = true;

  settings::MpSettings before = mp_;
  ASSERT_TRUE(m.Accept(prompts_, mp_, format_));
  EXPECT_EQ(mp_.VID, 0xABCD);
  EXPECT_EQ(mp_.PID, 0x0012);
  EXPECT_EQ(mp_.VENDOR_NAME, "NEWV");
  EXPECT_EQ(mp_.PRODUCT_NAME, "NEW PRODUCT");
  EXPECT_EQ(mp_.BOUNDARY_CHECK, 10080u);
  EXPECT_EQ(mp_.BOUNDARY_CHECK_LOW, 10000u);
  EXPECT_EQ(mp_.FEATURE, 2);
  EXPECT_EQ(mp_.disksUnderTest, 8);
  EXPECT_EQ(format_.TEST, 0u);
  EXPECT_EQ(format_.TEST_ALLBLOCK, 1u);
  // The device size only serves Get Boundary; the rest of the record is untouched.
  EXPECT_EQ(mp_.nicknameCapacityMB, before.nicknameCapacityMB);
  EXPECT_EQ(mp_.Location, before.Location);
  EXPECT_TRUE(prompts_.messages.empty());
}

TEST_F(ConfigDialog, OkRefusedLeavesTheSettings) {
  ConfigDialogModel m = OpenUnlocked();
  // A valid change beside an invalid one: 40000 is above 32767, and the good VID must not be
  // written either, so the checking has to be finished before the first write.
  m.Fields().VID = "0001";
  m.Fields().boundaryHigh = "40000";
  settings::MpSettings before = mp_;
  settings::PreFormatOptions formatBefore = format_;
  EXPECT_FALSE(m.Accept(prompts_, mp_, format_));
  EXPECT_EQ(prompts_.messages.size(), 1u);
  // Comparing the encoded records covers the fields that this test does not name.
  EXPECT_EQ(mp_.Encode(), before.Encode());
  EXPECT_EQ(format_.TEST, formatBefore.TEST);
}

}  // namespace
}  // namespace zql::mptool
