/*
 * Drives the sorting dialog's model directly, with no window, against real files in a temporary
 * folder. The tests that need a model start from a Folder, which writes a flash list and a setting
 * file, loads them and hands out models. A test then changes controls, through the choosing and
 * setting methods or by direct edits, and looks at the controls, the enabled ids or the INI file
 * read back from disk. The failing paths matter as much: a refused Ok, save or load has to leave
 * file and settings as they were and put its message into RecordedNotices.
 */
#include "sorter/app/config_dialog_model.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/ini_file.h"
#include "platform/tests/test_files.h"
#include "sorter/tests/sorter_fixtures.h"

namespace zql::sorter {
namespace {

namespace fs = std::filesystem;
namespace ids = sorting_config_ids;
using testfiles::ReadFile;
using testfiles::TempFolder;
using testfiles::WriteFile;
using testing::RecordedNotices;

// Lines 1-3 are offered (CE 1, 8 and 2); the CE-0 line is not.
constexpr const char* kFlashList =
    "One,1,5,98DA901576,D2,MP123,1,2,3,4,5\r\n"
    "Any,0,5,98DA901576,D2,MP123,1,2,3,4,5\r\n"
    "Eight,8,5,98DC901576,D4,MP456,1,2,3,4,5\r\n"
    "Two,2,5,98D3901576,D5,MP789,1,2,3,4,5\r\n";

// The values are picked so that later checks can tell loaded from default. FlashTypeIndex=2 loads
// as the downgrade kind and SortingMethodIndex=5 as level 5, while VID=4660 is decimal for 0x1234.
// The CD-ROM, secure area and read/write test keys have to come through an Ok unchanged, and [OEM]
// holds a second VID that must not be mixed up with the one in [CurrentSetting].
constexpr const char* kSettingFile =
    "[OEM]\r\nVID=0x1111\r\n"
    "[CurrentSetting]\r\nFlashTypeIndex=2\r\nSortingMethodIndex=5\r\nEnableCDROM=1\r\nCDROM_ISO=disc.iso\r\n"
    "SecureArea=30\r\nSecurePassword=hush\r\nReadWriteTest=40\r\nReadWriteTest_AutoRepair=1\r\n"
    "CopyBack=0\r\nCacheProgram=0\r\nVID=4660\r\nPID=5\r\nCurrentSN=77\r\n";

// A loaded dialog folder of its own for each instance. The member order matters: files is built
// from dir.path(), and members are initialised in the order they are declared, so dir has to stay
// first.
struct Folder {
  TempFolder dir;
  SortingFiles files{dir.path()};
  LanguageTexts language;
  RecordedNotices notices;
  SortingSettings settings;

  // Both files have to be on disk before the load, which fills settings from the setting file.
  // Tests change models afterwards and use settings as the untouched start to compare with.
  Folder() {
    WriteFile(files.FlashListFile(), kFlashList);
    WriteFile(files.SettingFile(), kSettingFile);
    LoadCurrentSetting(files.SettingFile(), files, settings::GetBuildTimeSettings(), language, nullptr, settings,
                       notices);
  }
  // Each call builds a new model from the loaded settings, so a test can take several and start
  // afresh every time. The model is given the address of language, so it must not be used after
  // its Folder is gone.
  SortingConfigModel Model() { return SortingConfigModel(settings, {files, &language}); }
  // Parses the bytes on disk, so a check through it proves what was written and not what a model
  // still holds in memory.
  platform::IniFile Saved(const fs::path& path) { return platform::IniFile::Parse(ReadFile(path)); }
};

TEST(SortingConfigModel, ComboItemsAndFlashList) {
  Folder f;
  SortingConfigModel m = f.Model();
  // Entry 0 is the automatic choice and the offered lines follow in file order. The CE-0 line
  // takes no entry, so the fourth line of the file, Two, is entry 3.
  EXPECT_EQ(m.FlashItems(), (std::vector<std::string>{"*** Auto Select Flash ***", "One", "Eight", "Two"}));
  EXPECT_EQ(PatternNumberItems().at(1), "2-Patterns (*)");
  EXPECT_EQ(PatternNumberItems().back(), "8-Patterns");
  // Entries run from 0 to 24, which is why the 25th and last one is the 24-bit one.
  EXPECT_EQ(EccItems().size(), 25u);
  EXPECT_EQ(EccItems().back(), "24-bit ECC");
  // The position in the level combo is not the number in its label: entry 12 is labelled 10. Code
  // that stores a level has to store the position.
  EXPECT_EQ(SortingLevelItems(f.language).at(12), "10-Slowest Test(118)");
  // The file holds decimal 4660; the control shows it as four hexadecimal digits without a prefix.
  EXPECT_EQ(m.Controls().vid, "1234");
  EXPECT_EQ(m.IspCodeTexts()[0], "Code-D2:\t");
  const SortingConfigCaptions captions = ConfigCaptions(f.language);
  EXPECT_EQ(captions.byId.at(ids::kDiskSizeMode[3]), "Auto Disk Size(%)");
  EXPECT_EQ(captions.byId.at(ids::kDiskSizeMode[2]), "Auto Disk Size(MB)");
}

// Every rule of the dialog, each from the same loaded start.
TEST(SortingConfigModel, CouplingRules) {
  using Model = SortingConfigModel;
  // One dialog rule: act makes the operator's changes, check looks at the result. check takes a
  // const model, so it cannot alter what it is testing.
  struct Case {
    const char* name;
    std::function<void(Model&)> act;
    std::function<void(const Model&)> check;
  };
  const Case cases[] = {
      {"auto flash clears the CE and the forced id", [](Model& m) {
         // A real line is chosen and the forced id switched on first, so that going back to entry
         // 0 has something to clear.
         m.ChooseFlash(1);
         m.EditableControls().forceFlashId = true;
         m.ChooseFlash(0);
       },
       [](const Model& m) {
         EXPECT_EQ(m.Controls().ce, 0);
         EXPECT_FALSE(m.Controls().forceFlashId);
         EXPECT_FALSE(m.Enabled(ids::kForceFlashId));
       }},
      {"a 1-CE line", [](Model& m) { m.ChooseFlash(1); },
       [](const Model& m) {
         EXPECT_EQ(m.Controls().ce, 1);
         EXPECT_TRUE(m.Enabled(ids::kForceFlashId));
       }},
      {"an 8-CE line expects 4 CEs", [](Model& m) { m.ChooseFlash(2); },
       [](const Model& m) { EXPECT_EQ(m.Controls().ce, 3); }},
      {"a 2-CE line", [](Model& m) { m.ChooseFlash(3); }, [](const Model& m) { EXPECT_EQ(m.Controls().ce, 2); }},
      {"normal flash", [](Model& m) {
         // The I/O values are set away from 0 first, otherwise the reset to 0 would pass without
         // any reset. The loaded file does the same for the level, which starts at 5, and for
         // CopyBack and CacheProgram, which start at 0.
         m.EditableControls().ioCurrent = 3;
         m.EditableControls().ioDelay = 2;
         m.ChooseFlashType(kKindNormal);
       },
       [](const Model& m) {
         const SortingConfigControls& c = m.Controls();
         EXPECT_TRUE(c.keepDefectTable);
         EXPECT_TRUE(c.checkRegister);
         EXPECT_TRUE(c.twoPlane);
         EXPECT_EQ(c.ioCurrent, 0);
         EXPECT_EQ(c.ioDelay, 0);
         EXPECT_EQ(c.level, 0);
         EXPECT_EQ(c.accessTime, 0);
         // The copy-back control stays disabled in every case here, so the kind writes these
         // values into the working settings itself.
         EXPECT_EQ(m.Working().current.CopyBack, 1);
         EXPECT_EQ(m.Working().current.CacheProgram, 1);
         for (int id : {ids::kLevel, ids::kPatternNumber, ids::kEcc, ids::kPageMode}) EXPECT_FALSE(m.Enabled(id));
       }},
      {"normal DIE flash keeps no defect table", [](Model& m) { m.ChooseFlashType(kKindNormalDie); },
       [](const Model& m) {
         EXPECT_FALSE(m.Controls().keepDefectTable);
         EXPECT_TRUE(m.Controls().checkRegister);
       }},
      {"downgrade flash", [](Model& m) {
         m.ChooseFlashType(kKindNormal);  // level 0, 2-PLANE on
         m.EditableControls().ioCurrent = 3;
         m.ChooseFlashType(kKindDowngrade);
       },
       [](const Model& m) {
         const SortingConfigControls& c = m.Controls();
         EXPECT_FALSE(c.keepDefectTable);
         EXPECT_FALSE(c.checkRegister);
         EXPECT_FALSE(c.twoPlane);
         EXPECT_EQ(c.accessTime, 2);  // " 33ns"
         // The normal kind left the level at 0, and downgrade raises that to 1. A level already
         // above 0 is kept, as the next case shows with 7.
         EXPECT_EQ(c.level, 1);
         EXPECT_EQ(c.ioCurrent, 3);  // only the normal kinds reset the I/O radios
         // The normal kind had set this to 1, so the kind rule has to work in both directions and
         // not only switch it on.
         EXPECT_EQ(m.Working().current.CopyBack, 0);
         for (int id : {ids::kLevel, ids::kPatternNumber, ids::kEcc, ids::kPageMode}) EXPECT_TRUE(m.Enabled(id));
       }},
      {"downgrade keeps a level above 0", [](Model& m) {
         m.EditableControls().level = 7;
         m.ChooseFlashType(kKindDowngrade);
       },
       [](const Model& m) { EXPECT_EQ(m.Controls().level, 7); }},
      {"downgrade sorted flash", [](Model& m) { m.ChooseFlashType(3); },
       [](const Model& m) {
         // This kind mixes the two others: defect table and 2-PLANE are on as for normal flash,
         // the register check is off as for downgrade, and the level is closed.
         EXPECT_TRUE(m.Controls().keepDefectTable);
         EXPECT_FALSE(m.Controls().checkRegister);
         EXPECT_TRUE(m.Controls().twoPlane);
         EXPECT_FALSE(m.Enabled(ids::kLevel));
       }},
      {"2-PLANE disables the page mode", [](Model& m) {
         // Downgrade opens the page mode and turns 2-PLANE off, so the page mode can only be
         // closed here by the SetTwoPlane call that follows.
         m.ChooseFlashType(kKindDowngrade);
         m.SetTwoPlane(true);
       },
       [](const Model& m) { EXPECT_FALSE(m.Enabled(ids::kPageMode)); }},
      {"serial number off", [](Model& m) {
         // The increasing format would open the prefix and the current number. Switching the
         // serial number off has to close them again, together with the format radios themselves.
         m.ChooseSnFormat(kSnFormatIncrease);
         m.SetEnableSn(false);
       },
       [](const Model& m) {
         for (int id : ids::kSnFormat) EXPECT_FALSE(m.Enabled(id));
         for (int id : {ids::kFixedSn, ids::kSnPrefix, ids::kCurrentSn}) EXPECT_FALSE(m.Enabled(id));
       }},
      {"fixed string format", [](Model& m) {
         m.SetEnableSn(true);
         m.ChooseSnFormat(kSnFormatFixed);
       },
       [](const Model& m) {
         EXPECT_TRUE(m.Enabled(ids::kFixedSn));
         EXPECT_FALSE(m.Enabled(ids::kSnPrefix));
         EXPECT_FALSE(m.Enabled(ids::kCurrentSn));
       }},
      {"increasing format", [](Model& m) {
         m.SetEnableSn(true);
         m.ChooseSnFormat(kSnFormatIncrease);
       },
       [](const Model& m) {
         EXPECT_FALSE(m.Enabled(ids::kFixedSn));
         EXPECT_TRUE(m.Enabled(ids::kSnPrefix));
         EXPECT_TRUE(m.Enabled(ids::kCurrentSn));
       }},
      {"max disk size", [](Model& m) { m.ChooseDiskSizeMode(kDiskSizeMax); },
       [](const Model& m) {
         for (int id : ids::kBinEdit) EXPECT_FALSE(m.Enabled(id));
         // The unit remains MB even though every bin edit is closed; of the modes tried here only
         // the percent one changes it.
         EXPECT_EQ(m.BinUnit(), "MB");
       }},
      {"fixed disk size", [](Model& m) { m.ChooseDiskSizeMode(kDiskSizeFixed); },
       [](const Model& m) {
         // A fixed size needs one value, so the first edit is open and the later ones tried here,
         // the second and the last, are closed.
         EXPECT_TRUE(m.Enabled(ids::kBinEdit[0]));
         EXPECT_FALSE(m.Enabled(ids::kBinEdit[1]));
         EXPECT_FALSE(m.Enabled(ids::kBinEdit[9]));
       }},
      {"auto disk size in MB", [](Model& m) { m.ChooseDiskSizeMode(2); },
       [](const Model& m) {
         for (int id : ids::kBinEdit) EXPECT_TRUE(m.Enabled(id));
         EXPECT_EQ(m.BinUnit(), "MB");
       }},
      {"auto disk size in percent", [](Model& m) { m.ChooseDiskSizeMode(kDiskSizeAutoPercent); },
       [](const Model& m) {
         EXPECT_TRUE(m.Enabled(ids::kBinEdit[9]));
         EXPECT_EQ(m.BinUnit(), "%");
       }},
      {"post-copy on", [](Model& m) { m.SetPostCopy(true); },
       [](const Model& m) {
         EXPECT_TRUE(m.Enabled(ids::kPostCopyPath));
         EXPECT_TRUE(m.Enabled(ids::kPostCopyBrowse));
       }},
      {"post-copy off", [](Model& m) { m.SetPostCopy(false); },
       [](const Model& m) {
         EXPECT_FALSE(m.Enabled(ids::kPostCopyPath));
         EXPECT_FALSE(m.Enabled(ids::kPostCopyBrowse));
       }},
  };
  // One Folder serves the whole table because each case takes a new model from it. This holds only
  // as long as a model's edits do not reach f.settings.
  Folder f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SortingConfigModel m = f.Model();
    c.act(m);
    c.check(m);
    // These ids stay disabled whatever the case did. A rule that opened one of them would fail
    // here, even if its own check did not look.
    for (int id : {ids::kCopyBack, ids::kEnableCdrom, ids::kSecureArea, ids::kIspCodeLabel[0]}) {
      EXPECT_FALSE(m.Enabled(id));
    }
  }
}

TEST(SortingConfigModel, FillKeepsTheLoadedValuesAndDerivesTheEnables) {
  Folder f;
  SortingConfigModel m = f.Model();
  // Downgrade with level 5: the kind rule would not have changed it, and the level combo is open.
  EXPECT_EQ(m.Controls().flashType, kKindDowngrade);
  // Filling the controls must not run the kind rules as if the operator had chosen the kind, or
  // loaded values could be replaced. Level 5 comes through as it was in the file.
  EXPECT_EQ(m.Controls().level, 5);
  EXPECT_TRUE(m.Enabled(ids::kLevel));
  EXPECT_FALSE(m.Enabled(ids::kForceFlashId));
}

TEST(SortingConfigModel, OkWritesTheSettingFileKeepsHiddenValuesAndForcesTheLine) {
  Folder f;
  SortingConfigModel m = f.Model();
  m.ChooseFlash(2);
  m.EditableControls().forceFlashId = true;
  // Fourteen characters, cut to the first eight on the way to the file: VENDORNA.
  m.EditableControls().vendorName = "VENDORNAMELONG";
  // Lower-case hexadecimal is accepted. abcd is 43981, and the file gets that decimal form.
  m.EditableControls().vid = "abcd";
  m.ChooseFlashType(kKindNormal);
  // Ok puts its result into this copy, so f.settings still shows the state before it.
  SortingSettings into = f.settings;
  ASSERT_TRUE(m.Ok(into, f.notices));
  EXPECT_TRUE(f.notices.errors.empty());

  platform::IniFile saved = f.Saved(f.files.SettingFile());
  // The index counts the offered entries with the automatic one as 0. Eight is the third line of
  // the list file but entry 2, because the CE-0 line before it is left out.
  EXPECT_EQ(saved.Get("CurrentSetting", "FlashIndex"), "2");
  EXPECT_EQ(saved.Get("CurrentSetting", "Flash"), "Eight");
  EXPECT_EQ(saved.Get("CurrentSetting", "VID"), "43981");
  EXPECT_EQ(saved.Get("CurrentSetting", "VendorName"), "VENDORNA");
  EXPECT_EQ(saved.Get("CurrentSetting", "CopyBack"), "1");
  // Hidden controls: as loaded.
  EXPECT_EQ(saved.Get("CurrentSetting", "EnableCDROM"), "1");
  EXPECT_EQ(saved.Get("CurrentSetting", "CDROM_ISO"), "disc.iso");
  EXPECT_EQ(saved.Get("CurrentSetting", "SecureArea"), "30");
  EXPECT_EQ(saved.Get("CurrentSetting", "SecurePassword"), "hush");
  EXPECT_EQ(saved.Get("CurrentSetting", "ReadWriteTest"), "40");
  EXPECT_EQ(saved.Get("CurrentSetting", "ReadWriteTest_AutoRepair"), "1");
  // The shared sections stay.
  EXPECT_EQ(saved.Get("OEM", "VID"), "0x1111");

  EXPECT_EQ(into.current.VID, 0xABCD);
  EXPECT_EQ(into.current.FlashTypeIndex, kKindNormal);
  // The forced line is the complete line from the flash list, without its line end.
  EXPECT_EQ(m.ForcedFlashLine(), "Eight,8,5,98DC901576,D4,MP456,1,2,3,4,5");
}

TEST(SortingConfigModel, AValueThatDoesNotReadKeepsTheDialogOpenAndTheFile) {
  // edit spoils one control; mentions is text the error must contain, so that the operator learns
  // which field to correct.
  struct Case {
    const char* name;
    std::function<void(SortingConfigControls&)> edit;
    const char* mentions;
  };
  const Case cases[] = {
      {"VID of five digits", [](SortingConfigControls& c) { c.vid = "12345"; }, "VID"},
      {"PID not hexadecimal", [](SortingConfigControls& c) { c.pid = "00G0"; }, "PID"},
      {"empty VID", [](SortingConfigControls& c) { c.vid.clear(); }, "VID"},
      {"start number", [](SortingConfigControls& c) { c.currentSn = "12a"; }, "Start No"},
      {"a bin", [](SortingConfigControls& c) { c.bins[3] = "x"; }, "BIN-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Folder for each case, so the error list starts empty and the count of one below
    // belongs to this case alone.
    Folder f;
    const std::string before = ReadFile(f.files.SettingFile());
    SortingConfigModel m = f.Model();
    c.edit(m.EditableControls());
    SortingSettings into = f.settings;
    EXPECT_FALSE(m.Ok(into, f.notices));
    ASSERT_EQ(f.notices.errors.size(), 1u);
    // Bins are numbered from 1 in messages, so bins[3] has to be reported as BIN-4.
    EXPECT_NE(f.notices.errors[0].find(c.mentions), std::string::npos) << f.notices.errors[0];
    EXPECT_EQ(ReadFile(f.files.SettingFile()), before);
    // The caller's settings may change only when Ok succeeds; a refused value must not leave a
    // part of the edits in them.
    EXPECT_EQ(into.current.VID, f.settings.current.VID);
  }
}

TEST(SortingConfigModel, SaveSettingUpperCasesTheNameOnly) {
  struct Case {
    const char* chosen;
    const char* written;  // nullptr: refused
  };
  // .INI is added when the name has no extension, and an existing one such as .bak is kept. A
  // backslash is an ordinary character in a file name on this platform, so the path class does not
  // split at it and the name check has to refuse it, as it does line breaks and the parent folder.
  const Case cases[] = {
      {"my", "MY.INI"},
      {"my.ini", "MY.INI"},
      {"Line.Ini.bak", "LINE.INI.BAK"},
      {"a\\b", nullptr},
      {"a\nb", nullptr},
      {"a\rb", nullptr},
      {"..", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // Lower case throughout, so that upper-casing more than the file name would show. The loop
    // only compares paths and creates nothing.
    const fs::path folder = "/work/lower/case";
    const std::optional<fs::path> path = SortingConfigModel::SaveSettingPath(folder / c.chosen);
    if (c.written) {
      EXPECT_EQ(path, folder / c.written);
    } else {
      EXPECT_FALSE(path);
    }
  }

  Folder f;
  // On a case-sensitive file system the save below works only if the folder part keeps its lower
  // case.
  const fs::path sub = f.dir.path() / "lower";
  fs::create_directory(sub);
  const std::string own = ReadFile(f.files.SettingFile());
  SortingConfigModel m = f.Model();
  m.EditableControls().productName = "SAVED";
  ASSERT_TRUE(m.SaveSetting(sub / "my", f.notices));
  EXPECT_TRUE(fs::exists(sub / "MY.INI"));
  EXPECT_EQ(f.Saved(sub / "MY.INI").Get("CurrentSetting", "ProductName"), "SAVED");
  // Saving under another name must leave the dialog's own setting file alone.
  EXPECT_EQ(ReadFile(f.files.SettingFile()), own);
  EXPECT_TRUE(f.notices.questions.empty());

  // Over an existing file only after a yes.
  f.notices.answer = false;
  m.EditableControls().productName = "AGAIN";
  // A no from the operator returns false like a failure but is not one: there is a question, no
  // error box, and the file still holds SAVED.
  EXPECT_FALSE(m.SaveSetting(sub / "my", f.notices));
  EXPECT_EQ(f.notices.questions.size(), 1u);
  EXPECT_TRUE(f.notices.errors.empty());
  EXPECT_EQ(f.Saved(sub / "MY.INI").Get("CurrentSetting", "ProductName"), "SAVED");
}

TEST(SortingConfigModel, ASettingFileThatCannotBeWrittenGetsABoxAndStaysByteForByte) {
  Folder f;
  const std::string before = ReadFile(f.files.SettingFile());

  // Names and folders refused before anything is written.
  for (const fs::path& chosen : {f.dir.path() / "a\\b", f.dir.path() / "missing" / "my"}) {
    SCOPED_TRACE(chosen.string());
    RecordedNotices notices;
    SortingConfigModel m = f.Model();
    EXPECT_FALSE(m.SaveSetting(chosen, notices));
    EXPECT_EQ(notices.errors.size(), 1u);
  }

  // A write that fails half-way (a file-size limit binds root too): the old file stays whole.
  RecordedNotices notices;
  // The target already exists, so the save asks first; without a yes it would stop before reaching
  // the write that is meant to fail.
  notices.answer = true;
  SortingConfigModel m = f.Model();
  m.EditableControls().productName = "NEW";
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write returns an error that the model can handle.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // Sixteen bytes are fewer than the setting file needs, so its write cannot complete. Only the
  // soft limit is lowered, because an unprivileged process could not raise the hard one again.
  tight.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  // Results are kept and checked after the limit is lifted, since test output going to a file
  // would run into the same limit.
  const bool saved = m.SaveSetting(f.files.SettingFile(), notices);
  SortingSettings into = f.settings;
  const bool ok = m.Ok(into, notices);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(saved);
  EXPECT_FALSE(ok);
  EXPECT_EQ(notices.errors.size(), 2u);
  EXPECT_EQ(ReadFile(f.files.SettingFile()), before);
  EXPECT_EQ(into.current.ProductName, f.settings.current.ProductName);
}

TEST(SortingConfigModel, LoadSettingFillsTheControlsOrChangesNothing) {
  Folder f;
  // Keys in the file count bins from 1, so AutoDiskSize-2 fills bins[1]. The PID may be written as
  // 0x1F and is shown padded to four digits, 001F. Mode 3 is the percent mode, which sets the unit
  // and opens the bin edits.
  WriteFile(f.dir.path() / "other.ini",
            "[CurrentSetting]\r\nFlashIndex=3\r\nProductName=LOADED\r\nDiskSizeMode=3\r\nAutoDiskSize-2=90\r\n"
            "PID=0x1F\r\n");
  SortingConfigModel m = f.Model();
  ASSERT_TRUE(m.LoadSetting(f.dir.path() / "OTHER.INI", f.notices));  // found whatever its case
  EXPECT_EQ(m.Controls().flash, 3);
  EXPECT_EQ(m.Controls().productName, "LOADED");
  EXPECT_EQ(m.Controls().bins[1], "90");
  EXPECT_EQ(m.Controls().pid, "001F");
  EXPECT_EQ(m.BinUnit(), "%");
  EXPECT_TRUE(m.Enabled(ids::kBinEdit[5]));

  // The good ProductName stands before the bad number, so a load that applied keys as it read them
  // would leave NOPE in the controls.
  WriteFile(f.dir.path() / "bad.ini", "[CurrentSetting]\r\nProductName=NOPE\r\nSortingECCIndex=ten\r\n");
  EXPECT_FALSE(m.LoadSetting(f.dir.path() / "bad.ini", f.notices));
  ASSERT_EQ(f.notices.errors.size(), 1u);
  EXPECT_NE(f.notices.errors[0].find("SortingECCIndex"), std::string::npos);
  EXPECT_EQ(m.Controls().productName, "LOADED");
  EXPECT_EQ(m.Working().current.ProductName, "LOADED");

  EXPECT_FALSE(m.LoadSetting(f.dir.path() / "absent.ini", f.notices));
  EXPECT_EQ(f.notices.errors.size(), 2u);
}

// What the dialog's Load refuses and what it takes.
TEST(SortingConfigModel, CurrentSettingFileProblems) {
  struct Case {
    const char* body;
    const char* key;  // nullptr: reads
  };
  // An empty number reads, but a number has to be complete: trailing letters, a prefix without
  // digits, an inner space and a lone minus are refused. Text keys take anything.
  const Case cases[] = {
      {"FlashIndex=2\r\nVID=0x1234\r\nPID=-5\r\n", nullptr},
      {"FlashIndex=\r\n", nullptr},
      {"FlashIndex=2x\r\n", "FlashIndex"},
      {"VID=0x\r\n", "VID"},
      {"AutoDiskSize-20=1 0\r\n", "AutoDiskSize-20"},
      {"CurrentSN=-\r\n", "CurrentSN"},
      {"ProductName=any text\r\n", nullptr},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    WriteFile(dir.path() / "s.ini", std::string("[CurrentSetting]\r\n") + c.body);
    const std::optional<std::string> problem = CurrentSettingFileProblem(dir.path() / "s.ini");
    if (!c.key) {
      EXPECT_FALSE(problem) << *problem;
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(c.key), std::string::npos) << *problem;
    }
  }
}

}  // namespace
}  // namespace zql::sorter
