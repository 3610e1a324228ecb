// The repair tool's dialog flows on an emulated firmware-5 disk: after a repair and a re-plug the
// disk presents its zones' capacity, the brand texts, a partition table sfdisk reads and a volume
// fsck.fat passes; the secure method's two volumes each pass, the utilities copied into the public
// one; and each way Start can end shows its message.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "flashsim/station_volumes.h"
#include "oemtools/diskmend/format_dialog_model.h"
#include "oemtools/diskmend/mend_strings.h"
#include "oemtools/diskmend/tests/mend_station.h"
#include "platform/build_values.h"
#include "platform/bytes.h"
#include "platform/tests/test_files.h"
#include "platform/volume_files.h"
#include "zqllib/commands.h"

namespace zql::diskmend {
namespace {

namespace fs = std::filesystem;

// Stands in for the window. Each message is logged by id and text in the order shown and answered
// at once from `answers`, so a flow that would wait for a user runs straight through. An id
// without an entry gets Ok, which is why the erase warning needs no setup in the tests that go on
// past it. The setters keep just the last value they were given.
struct RecordingView : FormatDialogView {
  std::vector<int> messages;
  std::vector<std::string> texts;
  std::map<int, MessageAnswer> answers;  // by id; Ok otherwise
  std::string deviceLine, stepText;
  int progress = -1;
  bool running = false;
  std::string button2;
  bool quick = false, secure = false, bootable = false;
  MessageAnswer Message(int id, const std::string& text, MessageButtons, MessageIcon) override {
    messages.push_back(id);
    texts.push_back(text);
    const auto it = answers.find(id);
    return it == answers.end() ? MessageAnswer::Ok : it->second;
  }
  void SetDeviceLine(const std::string& line) override { deviceLine = line; }
  void SetStepText(const std::string& text) override { stepText = text; }
  void SetProgress(int percent) override { progress = percent; }
  void SetRunning(bool on, const std::string& b2) override {
    running = on;
    button2 = b2;
  }
  void SetChecks(bool q, bool s, bool b) override {
    quick = q;
    secure = s;
    bootable = b;
  }
};

class diskmend_FormatDialog : public testing::MendStation {
 protected:
  // Builds the disk, then the model, but leaves Init to the test, so that a test can still add
  // files to the program folder or replace the view first. An empty `ini` writes no file at all.
  // The disk text is appended to a firmware-5 section, so another firmware can't be asked for
  // through here.
  void StartDialog(const std::string& disk, const std::string& ini = "") {
    StartMend(disk);
    device.reset();  // the dialog finds its own
    // The volume file system is process-wide and now points at this station. A test that loops
    // over disks installs a new one on each pass, and TearDown puts the default back.
    platform::SetVolumeFileSystem(std::make_shared<flashsim::StationVolumeFiles>(station));
    program = folder_.path() / "program";
    fs::create_directories(program);
    if (!ini.empty()) testfiles::WriteFile(program / "DiskMend.ini", ini);
    LoadBuildConfiguration(platform::GetBuildValues(), build);
    DialogEnvironment env;
    env.programFolder = program;
    env.currentFolder = program;
    env.osClass = 6;
    model = std::make_unique<FormatDialogModel>(view, env, build);
  }
  // The model goes first because it may still hold a device on the station, then the volume files
  // that sit on the same station, and the station itself last.
  void TearDown() override {
    model.reset();
    platform::SetVolumeFileSystem(nullptr);
    MendStation::TearDown();
  }
  // Start as the window runs it: the format between the two halves.
  int RunStart() {
    // A refused Start gives -1, which is no format result: neither RunFormat nor FinishOk is
    // called, so the messages seen are those of BeginOk.
    if (!model->BeginOk()) return -1;
    const int result = model->RunFormat();
    model->FinishOk(result);
    return result;
  }
  // Exports what disk 0 presents at the moment of the call, so on a disk with two volumes the lock
  // state decides which one comes out. The check is an EXPECT because gtest's ASSERT macros can't
  // be used in a function that returns a value.
  std::vector<uint8_t> LunImage() {
    const fs::path image = folder_.path() / "lun.img";
    std::string error;
    EXPECT_TRUE(station->disk(0).ExportLunImage(image, &error)) << error;
    return testfiles::ReadBytes(image);
  }
  // The volume behind the image's table, as its own file.
  fs::path VolumeOf(const std::vector<uint8_t>& image, const std::string& name) {
    // The first partition entry starts at byte 446 of the sector; its start sector is 8 bytes in
    // (454) and its sector count 12 bytes in (458). With a start of 32 the volume begins at byte
    // 32 * 512 = 16384. Just this first entry is read.
    const uint32_t start = GetLe32(&image[454]);
    const uint32_t sectors = GetLe32(&image[458]);
    EXPECT_LE(uint64_t{start + sectors} * 512, image.size());
    const fs::path file = folder_.path() / name;
    testfiles::WriteBytes(file, std::vector<uint8_t>(image.begin() + start * 512,
                                                      image.begin() + (uint64_t{start} + sectors) * 512));
    return file;
  }
  fs::path program;
  BuildConfiguration build;
  RecordingView view;
  std::unique_ptr<FormatDialogModel> model;
};

// Cases append further settings to this text, so the newline at its end has to stay.
constexpr const char* kBlankDisk = "capacity = 32768\n";

TEST_F(diskmend_FormatDialog, ARepairPassesTheOutsideTools) {
  const std::string fsck = testfiles::FindTool("fsck.fat"), sfdisk = testfiles::FindTool("sfdisk");
  if (fsck.empty() || sfdisk.empty()) GTEST_SKIP() << "fsck.fat and sfdisk are needed";
  StartDialog(kBlankDisk, "[Setting]\r\nGenerateLog=1\r\n");
  ASSERT_TRUE(model->Init());
  EXPECT_TRUE(view.quick);
  ASSERT_EQ(RunStart(), format_result::kDone);
  // The order counts: the warning comes from the first half of Start and the completion message
  // from the last, with nothing between them on a good disk.
  EXPECT_EQ(view.messages, (std::vector<int>{text_id::kEraseWarning, text_id::kComplete}));
  EXPECT_EQ(view.texts.back(), "Format is complete.");
  EXPECT_EQ(view.button2, "Exit");
  EXPECT_FALSE(view.running);
  // The dialog is closed before its log is read and before the disk is unplugged under it.
  ASSERT_TRUE(model->OnCancel());
  const std::string logged = testfiles::ReadFile(program / "mformat.log");
  EXPECT_NE(logged.find("CIS page = 0\r\n"), std::string::npos) << logged;

  Replug();
  // 4 * 250 * 32 = 32,000 sectors, less than the 32,768 the disk was set up with: each zone counts
  // at most 250 blocks of 32 pages.
  EXPECT_EQ(device->GetCapacity(), 4u * 250u * 32u) << "the zone bytes' capacity";
  std::array<uint8_t, 24> texts{};
  ASSERT_EQ(device->GetVendorProduct(texts), 1);
  // The inquiry texts have fixed widths filled up with spaces: 8 characters of vendor, then 16 of
  // product. The spaces in the expected string are therefore part of the check.
  EXPECT_EQ(std::string(texts.begin(), texts.end()), "Quorra  Sabrecase       ");
  const auto image = LunImage();
  const fs::path whole = folder_.path() / "whole.img";
  testfiles::WriteBytes(whole, image);
  const auto dump = testfiles::RunTool(sfdisk + " -d " + testfiles::Quote(whole.string()));
  EXPECT_EQ(dump.status, 0) << dump.output;
  // The run of spaces is the column padding of sfdisk's dump, not a loose match.
  EXPECT_NE(dump.output.find("start=          32"), std::string::npos) << dump.output;
  // With -n fsck.fat changes nothing and answers each question with no, so a zero status means the
  // volume was consistent as written and not repaired on the way.
  const auto check = testfiles::RunTool(fsck + " -n " + testfiles::Quote(VolumeOf(image, "v.img").string()));
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST_F(diskmend_FormatDialog, TheSecureMethodsTwoVolumesPassTheOutsideTools) {
  const std::string fsck = testfiles::FindTool("fsck.fat"), mdir = testfiles::FindTool("mdir");
  if (fsck.empty() || mdir.empty()) GTEST_SKIP() << "fsck.fat and mtools are needed";
  StartDialog(kBlankDisk, "[Setting]\r\nSecureMethod=1\r\nDisk1Sectors=8192\r\nGenerateLog=1\r\n");
  fs::create_directories(program / "uti_dir" / "tools");
  // One file at the top and one in a subfolder: the listing further down shows that the copy goes
  // into folders and keeps their structure. Both must exist before Start, as the format flow
  // copies them.
  testfiles::WriteFile(program / "uti_dir" / "PWD.EXE", std::string(3000, 'p'));
  testfiles::WriteFile(program / "uti_dir" / "tools" / "readme.txt", "how to unlock\r\n");
  ASSERT_TRUE(model->Init());
  EXPECT_TRUE(view.secure);
  ASSERT_EQ(RunStart(), format_result::kDone);
  ASSERT_EQ(view.messages.back(), text_id::kComplete);
  const std::string password = platform::GetBuildValues().GetString("OemTools", "DefaultPassword");
  // The password is read from the build values here as well, so the test holds for whatever value
  // is configured.
  EXPECT_EQ(view.texts.back(), "Format is complete.\nyour password is " + password + ".");
  ASSERT_TRUE(model->OnCancel());
  const std::string logged = testfiles::ReadFile(program / "mformat.log");
  EXPECT_NE(logged.find("Total bad blocks = 0"), std::string::npos);
  EXPECT_EQ(logged.find(password), std::string::npos) << "the password stays out of the log";

  Replug();
  uint8_t flags = 0;
  ASSERT_EQ(device->GetStatusFlags(&flags), 1);
  EXPECT_TRUE(flags & zqllib::status_flag::kLockedUpTo20) << "the default password locks it";
  const auto publicImage = LunImage();
  // The disk is still locked at this point, so the exported image is the public volume. Taking it
  // after the unlock would give the other one.
  const fs::path publicVolume = VolumeOf(publicImage, "public.img");
  auto check = testfiles::RunTool(fsck + " -n " + testfiles::Quote(publicVolume.string()));
  EXPECT_EQ(check.status, 0) << check.output;
  // MTOOLS_SKIP_CHECK turns off mtools' own geometry checks, since fsck.fat has already judged the
  // volume. The options list all folders in the short form, one full path a line.
  const auto listing = testfiles::RunTool("MTOOLS_SKIP_CHECK=1 " + mdir + " -i " +
                                          testfiles::Quote(publicVolume.string()) + " -/ -b ::/");
  std::string names = listing.output;
  // The names are compared in upper case because the case mdir prints depends on how each name was
  // stored. The cast to unsigned char is needed: toupper is undefined for negative values.
  for (char& ch : names) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(names.find("::/PWD.EXE"), std::string::npos) << listing.output;
  EXPECT_NE(names.find("::/TOOLS/README.TXT"), std::string::npos) << listing.output;
  // the hidden sectors hold the copies of pages c + 3 and c + 4 (zero pages on a fresh disk)
  std::array<uint8_t, 1024> hidden{};
  // The buffer starts as 0xEE so that the zeros expected below can only come from the read.
  hidden.fill(0xEE);
  ASSERT_EQ(zqllib::ReadHiddenSectors(*device, 0, 2, hidden.data()), 1);
  EXPECT_EQ(hidden, (std::array<uint8_t, 1024>{}));

  // The password is typed as a 20-byte field padded with spaces, not zeros.
  std::array<uint8_t, 20> typed{};
  typed.fill(' ');
  std::copy(password.begin(), password.end(), typed.begin());
  ASSERT_EQ(device->UnlockDisk(typed, false, 0), 1);
  ClearAttention(*station);
  // the secure view as the host reads it now
  const uint32_t secureSectors = device->GetCapacity();
  // The two volumes share the disk's 32,000 sectors: 32,000 - 8,192 for the public one leaves
  // 23,808.
  EXPECT_EQ(secureSectors, 4u * 250u * 32u - 8192u);
  std::vector<uint8_t> secureImage(size_t{secureSectors} * 512);
  // Reads 128 sectors (64 KB) a command; 23,808 sectors make 186 full reads. The min covers a
  // capacity that is no multiple of 128, where the last read is shorter.
  for (uint32_t lba = 0; lba < secureSectors; lba += 128) {
    const auto n = static_cast<uint16_t>(std::min<uint32_t>(128, secureSectors - lba));
    ASSERT_EQ(zqllib::CmdRead10(device->SelectedId(), lba, n, secureImage.data() + size_t{lba} * 512), 1) << lba;
  }
  check = testfiles::RunTool(fsck + " -n " + testfiles::Quote(VolumeOf(secureImage, "secure.img").string()));
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(GetLe32(&publicImage[458]), GetLe32(&secureImage[458])) << "two volumes of their own sizes";
}

// Each case runs one disk from Init to the end of Start. Where -1 is expected, BeginOk has already
// turned the run down, after a cancelled warning, on write protection or at the locked question;
// the last two cases get as far as RunFormat and end with its result.
TEST_F(diskmend_FormatDialog, EachWayStartEnds) {
  struct Case {
    const char* what;
    std::string disk;
    std::map<int, MessageAnswer> answers;
    std::vector<int> messages;  // after the search
    int result;                 // -1: nothing ran
  } const cases[] = {
      {"the warning cancelled", kBlankDisk, {{text_id::kEraseWarning, MessageAnswer::Cancel}}, {105}, -1},
      {"write-protected", std::string(kBlankDisk) + "write_protect = 1\n", {}, {105, 106}, -1},
      {"locked, not to go on", "produced = on\n", {{text_id::kLocked, MessageAnswer::Cancel}}, {105, 123}, -1},
      {"the format fails", std::string(kBlankDisk) + "fail_command = C2\n", {}, {105, 114}, 1},
      {"a mark that does not stick, Abort", std::string(kBlankDisk) + "erase_fail = 0:3\nbad_mark = slips\n",
       {{text_id::kDamaged, MessageAnswer::Abort}}, {105, 103}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartDialog(c.disk);
    // Assigned in place after the model was built: the model keeps talking to this same object,
    // which now starts with empty lists.
    view = RecordingView{};
    view.answers = c.answers;
    ASSERT_TRUE(model->Init());
    // The case is picked by the word Abort in its description, so rewording that text would
    // quietly turn it into a quick format, which doesn't run the block tests that meet the failing
    // erase.
    if (std::string(c.what).find("Abort") != std::string::npos) model->OnFullFormat();
    // Drops the commands of opening and searching, so a C4 found afterwards was sent by the run
    // itself.
    station->ClearTrace();
    EXPECT_EQ(RunStart(), c.result);
    EXPECT_EQ(view.messages, c.messages);
    EXPECT_FALSE(view.running);
    if (c.result == format_result::kStopped) {
      bool c4 = false;
      // Entries with a note or without command bytes are passed over, as only real commands have
      // an opcode to compare.
      for (const auto& e : station->TraceEntries()) c4 = c4 || (e.note.empty() && !e.cdb.empty() && e.cdb[0] == 0xC4);
      EXPECT_TRUE(c4) << "a stop sends C4";
    }
    model.reset();
    EndMend();
  }
}

TEST_F(diskmend_FormatDialog, ASixthFirmwareDiskIsRefused) {
  StartMend("capacity = 32768\n");
  device.reset();
  station.reset();
  // StartMend has just made a firmware-5 disk in this folder. It is deleted, after the device and
  // station let go of it, so that Start builds the sixth-firmware disk from nothing.
  std::filesystem::remove_all(folder_.path() / "disk1");
  Start("[disk1]\nchip = 6\nflash_id = 98 73\ncapacity = 32768\n");
  ASSERT_TRUE(zqllib::SetProfile(zqllib::kDiskMendProfile));
  BuildConfiguration b;
  LoadBuildConfiguration(platform::GetBuildValues(), b);
  DialogEnvironment env;
  env.programFolder = folder_.path();
  FormatDialogModel m(view, env, b);
  EXPECT_FALSE(m.Init());
  // Two messages for one disk: the first refuses the disk that was found, the second says that the
  // search ended with none to use.
  EXPECT_EQ(view.messages, (std::vector<int>{text_id::kBadVersion, text_id::kNoDisk}));
}

// A removal while the format runs only asks it to stop; the device goes after it returned.
TEST_F(diskmend_FormatDialog, ARemovalMidRunStopsTheFormat) {
  // No second thread is needed: the removal is put between BeginOk and RunFormat, when the model
  // already counts as running. RunFormat then finds the stop request set and must not clear it.
  // The device has to outlive RunFormat, which uses it, so it's FinishOk that lets it go, and the
  // same removal is accepted only after that.
  StartDialog(kBlankDisk);
  ASSERT_TRUE(model->Init());
  ASSERT_TRUE(model->BeginOk());
  const uint32_t mask = 0x03FFFFFF;  // every letter: the blank disk's volume has none yet
  EXPECT_FALSE(model->OnRemoval(mask));
  EXPECT_EQ(model->Progress().stop.load(), 1);
  ASSERT_NE(model->Device(), nullptr);
  const int result = model->RunFormat();
  EXPECT_EQ(result, format_result::kStopped);
  model->FinishOk(result);
  EXPECT_EQ(model->Device(), nullptr);
  EXPECT_TRUE(model->OnRemoval(mask));
}

// Three values are refused and leave their defaults: DoDosFormat=2, PID=70000, which is past the
// 16-bit limit of 65,535, and SecureMethod=yes, which is not a number. That makes the three lines
// counted below. VID shows that hexadecimal is accepted, and VendorString alone leaves the product
// unset.
TEST(diskmend_Settings, BadValuesKeepTheDefaultsAndSaySo) {
  testfiles::TempFolder folder;
  testfiles::WriteFile(folder.path() / "DiskMend.ini",
                       "[Setting]\nGenerateLog=1\nDoDosFormat=2\nForceTestBad=1\nAscendPtnTest=0\nVID=0x1234\n"
                       "PID=70000\nVendorString=ACME\nSecureMethod=yes\nDisk1Sectors=4096\nRMB=0\n1E=1\n");
  FormatOptions o;
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadFormatOptions(folder.path() / "DiskMend.ini", o, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_TRUE(o.generateLog);
  EXPECT_TRUE(o.doDosFormat) << "2 is no value of it";
  EXPECT_EQ(o.flags, 0x04 | 0x40 | 0x80);
  EXPECT_EQ(o.vendorId, 0x1234);
  EXPECT_EQ(o.productId, -1);
  EXPECT_EQ(o.vendor, "ACME");
  EXPECT_FALSE(o.product);
  EXPECT_FALSE(o.secure);
  EXPECT_EQ(o.disk1Sectors, 4096);
  EXPECT_FALSE(o.removable);
  EXPECT_TRUE(o.flag1E);
  EXPECT_EQ(lines.size(), 3u);
  FormatOptions none;
  // A missing file gives false, and the null callback shows that the caller need not listen for
  // lines.
  EXPECT_FALSE(ReadFormatOptions(folder.path() / "missing.ini", none, nullptr));

  // the program's folders: inside it, or refused
  fs::create_directories(folder.path() / "program" / "uti_dir");
  fs::create_directories(folder.path() / "outside");
  // The name xp_boot lies inside the program folder but the link leads out of it, so the check
  // must follow the link and not just look at the path's text.
  fs::create_directory_symlink(folder.path() / "outside", folder.path() / "program" / "xp_boot");
  std::string refusal;
  EXPECT_TRUE(ProgramSubfolder(folder.path() / "program", "uti_dir"));
  EXPECT_FALSE(ProgramSubfolder(folder.path() / "program", "xp_boot", &refusal));
  EXPECT_NE(refusal.find("out of the program folder"), std::string::npos);
  EXPECT_FALSE(ProgramSubfolder(folder.path() / "program", "../outside"));
}

TEST(diskmend_Settings, DeviceLineSizeAndStrings) {
  // 2,048 sectors make one MB and the tenth is cut off, not rounded: 2,047 over 15 MB stays at
  // 15.9 and never shows 16.0. A remainder of 205 is the first to reach .1, as 205 * 10 / 2,048 is
  // just over 1.
  EXPECT_EQ(SizeText(2048 * 15 + 2047), "15.9 MB");
  EXPECT_EQ(SizeText(2048 * 15 + 2040), "15.9 MB");
  EXPECT_EQ(SizeText(2048 * 15 + 205), "15.1 MB");
  EXPECT_EQ(SizeText(0), "0.0 MB");
  for (int lang : {language::kEnglish, language::kTraditionalChinese, language::kSimplifiedChinese,
                   language::kJapanese}) {
    // The ids are written out because the numbering has gaps; 125 is one of them and must give an
    // empty text in each language.
    for (int id : {101, 102, 103, 105, 106, 108, 109, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124}) {
      EXPECT_FALSE(MendText(lang, id).empty()) << lang << " " << id;
    }
    EXPECT_TRUE(MendText(lang, 125).empty());
  }
  EXPECT_EQ(MendText(language::kJapanese, 114), MendText(language::kEnglish, 114));
  EXPECT_NE(MendText(language::kSimplifiedChinese, 114), MendText(language::kEnglish, 114));
}

}  // namespace
}  // namespace zql::diskmend

namespace zql::diskmend {
namespace {

// The repair tool formats one disk at a time, so it joins no production campaign: here each seed
// draws a firmware-5 disk's faults (erase and program failures, a mark that does not stick, an
// unplug in the middle, write protection) and a quick or full format. Every run ends with a
// result code and its message, or with a disk that comes up after a re-plug with a volume fsck.fat
// passes: never a pass with a broken image.
struct SeedOutcome {
  int seed;
  std::string disk;
  uint8_t full;
};

// Everything is drawn from one generator with plain remainders, so a seed gives the same disk with
// any standard library, which the library's distributions would not promise. The order of the
// draws is part of that: a new draw in the middle changes what later settings get for the same
// seed.
SeedOutcome DrawSeed(int seed) {
  std::mt19937 random(static_cast<uint32_t>(seed));
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  // Gives 0 to `most` blocks of bank 0 as a list such as "0:17, 0:900". A block can be drawn
  // twice, and an empty list leaves the setting out of the disk text altogether.
  auto blocks = [&](int most) {
    std::string list;
    const int n = static_cast<int>(random() % (most + 1));
    for (int i = 0; i < n; ++i) list += (list.empty() ? "" : ", ") + std::string("0:") + std::to_string(random() % 1024);
    return list;
  };
  std::string disk = "capacity = 32768\n";
  if (const auto e = blocks(3); !e.empty()) disk += "erase_fail = " + e + "\n";
  if (const auto p = blocks(2); !p.empty()) disk += "program_fail = " + p + "\n";
  if (chance(30)) disk += "bad_mark = slips\n";
  if (chance(15)) disk += "write_protect = 1\n";
  // The unplug comes at a count from 200 to 4,199, so it can fall early, in the middle, or too
  // late to be met.
  if (chance(20)) disk += "unplug_after = " + std::to_string(200 + random() % 4000) + "\n";
  return {seed, disk, static_cast<uint8_t>(chance(25) ? 1 : 0)};
}

TEST_F(diskmend_FormatDialog, SeededFaultRunsPassTheOutsideToolsOrFail) {
  const std::string fsck = testfiles::FindTool("fsck.fat");
  if (fsck.empty()) GTEST_SKIP() << "fsck.fat is needed";
  int passed = 0, failed = 0;
  for (int seed = 1; seed <= 50; ++seed) {
    const SeedOutcome drawn = DrawSeed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + drawn.disk);
    StartDialog(drawn.disk);
    view = RecordingView{};
    // Ignore lets a run go on past marks that don't stick, so these disks reach the end and their
    // volume gets checked too.
    view.answers[text_id::kDamaged] = MessageAnswer::Ignore;
    if (!model->Init()) {
      // the disk went before the search found it: nothing was written, the search said so
      EXPECT_FALSE(view.messages.empty());
      ++failed;
      model.reset();
      EndMend();
      continue;
    }
    if (drawn.full) model->OnFullFormat();
    const int result = RunStart();
    // The verdict is the model's, read after FinishOk, and not RunFormat's result alone, since
    // steps after the low-level format can still fail, as with a missing drive letter.
    const bool repaired = model->LastResult() == 0;
    if (!repaired) {
      ++failed;
      ASSERT_FALSE(view.messages.empty());
      const int last = view.messages.back();
      EXPECT_TRUE(last == text_id::kFormatFailed || last == text_id::kWriteProtected || last == text_id::kNoLetter ||
                  result == format_result::kStopped || result == -1)
          << "ends with its message, not " << last;
      EXPECT_NE(view.messages.back(), text_id::kComplete);
    } else {
      ++passed;
      EXPECT_EQ(view.messages.back(), text_id::kComplete);
      // The model has to let go of the disk before the re-plug; the reset at the end of the loop
      // then does nothing.
      model.reset();
      Replug();
      EXPECT_GT(device->GetCapacity(), 0u);
      const auto image = LunImage();
      const auto check = testfiles::RunTool(fsck + " -n " + testfiles::Quote(VolumeOf(image, "seed.img").string()));
      EXPECT_EQ(check.status, 0) << check.output;
    }
    model.reset();
    EndMend();
  }
  // Keeps the test from passing idly: if a change in the draws made nearly all 50 seeds fail, or
  // nearly all pass, one of the two branches would hardly be checked.
  EXPECT_GT(passed, 10);
  EXPECT_GT(failed, 5);
}

}  // namespace
}  // namespace zql::diskmend
