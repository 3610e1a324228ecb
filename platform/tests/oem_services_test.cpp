// The services the OEM programs use on an end user's machine: the shell, the OS class and the
// administrator probe, the files on a disk's volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/aspi.h"
#include "platform/linux/linux_volume_files.h"
#include "platform/os_probe.h"
#include "platform/shell.h"
#include "platform/tests/fake_linux_machine.h"
#include "platform/volume_files.h"

namespace {

namespace fs = std::filesystem;
using namespace zql::platform;
using zql::platform::fakes::FakeMachine;

// ---- shell ----

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetShellLog([this](const std::string& line) { log.push_back(line); });
  }
  void TearDown() override {
    // The shell and the log are process-wide, and the log callback holds a pointer to this
    // fixture. Both are cleared here, or a later test would log into a destroyed object or open
    // through this test's recorder.
    SetShell(nullptr);
    SetShellLog(nullptr);
  }
  std::vector<std::string> log;
};

TEST_F(ShellTest, OnlyFoldersAndWebAddressesReachTheService) {
  auto recorder = std::make_shared<RecordingShell>();
  SetShell(recorder);
  struct Case {
    ShellTarget kind;
    std::string target;
    bool opens;
  } cases[] = {
      {ShellTarget::Folder, "E:\\", true},
      {ShellTarget::Folder, "/media/user/DISK", true},
      {ShellTarget::Address, "http://www.example.com/", true},
      {ShellTarget::Address, "HTTPS://example.com/a?b=1&c=2#top", true},
      {ShellTarget::Address, "file:///etc/passwd", false},
      {ShellTarget::Address, "javascript:alert(1)", false},
      {ShellTarget::Address, "JavaScript:alert(1)", false},
      {ShellTarget::Address, "mailto:a@example.com", false},
      {ShellTarget::Address, "http://", false},
      {ShellTarget::Address, "http://a.com/;rm -rf ~", false},
      {ShellTarget::Address, "http://a.com/$(id)", false},
      {ShellTarget::Address, "http://a.com/`id`", false},
      {ShellTarget::Address, "http://a.com/x|y", false},
      {ShellTarget::Address, "http://a.com/\nx", false},
      {ShellTarget::Address, "", false},
      {ShellTarget::Folder, "file:///etc", false},
      {ShellTarget::Folder, "javascript:alert(1)", false},
      {ShellTarget::Folder, "-e", false},
      {ShellTarget::Folder, "E:\\;calc", false},
      {ShellTarget::Folder, "E:\\`id`", false},
      {ShellTarget::Folder, "E:\\\r", false},
      {ShellTarget::Folder, "", false},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Both calls end in the same recorder, so the recorded pair checks the kind as well as the
    // text: a folder sent on as an address would fail below.
    const bool opened = c.kind == ShellTarget::Folder ? OpenFolder(c.target) : OpenAddress(c.target);
    EXPECT_EQ(opened, c.opens);
    // The refusal text and the open call must agree for each target: an empty text means it opens.
    EXPECT_EQ(ShellRefusal(c.kind, c.target).empty(), c.opens);
    if (c.opens) {
      ++expected;
      // An assertion that stops the test, because back() on an empty vector is undefined if
      // nothing was recorded.
      ASSERT_EQ(recorder->opened.size(), expected);
      EXPECT_EQ(recorder->opened.back(), std::make_pair(c.kind, c.target));
    }
  }
  EXPECT_EQ(recorder->opened.size(), expected);
  // With 22 cases and 4 that open, 18 lines are expected. ShellRefusal was also asked about each
  // target, so the count holds only if asking logs nothing and a successful open stays silent.
  EXPECT_EQ(log.size(), std::size(cases) - expected);  // each refusal said
}

// The fixture installs a log but no shell, so even a folder that passes the checks must return
// false, and the one log line has to name it.
TEST_F(ShellTest, WithoutAServiceNothingOpensAndTheLogSaysSo) {
  EXPECT_FALSE(OpenFolder("E:\\"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Nothing opened"), std::string::npos);
  EXPECT_NE(log[0].find("E:\\"), std::string::npos);
}

// ---- OS class and administrator probe ----

TEST(OsProbe, ClassesByVersionAndByTheSystemsClass) {
  struct Case {
    OsFamily family;
    uint32_t major, minor;
    int osClass;
  } versions[] = {
      {OsFamily::Windows9x, 4, 0, 3},  {OsFamily::Windows9x, 4, 10, 3}, {OsFamily::Windows9x, 4, 90, 4},
      {OsFamily::Windows9x, 3, 95, 3}, {OsFamily::WindowsNt, 4, 0, 5},  {OsFamily::WindowsNt, 5, 0, 5},
      {OsFamily::WindowsNt, 5, 1, 6},  {OsFamily::WindowsNt, 6, 1, 6},  {OsFamily::WindowsNt, 4, 1, 5},
  };
  // The major version counts before the minor: 9x 3.95 stays class 3 although its minor is above
  // 90, while 4.90 gives 4. For NT, 4.1 stays 5 and only 5.1 and later give 6.
  for (const auto& c : versions) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    EXPECT_EQ(OsClassOfVersion(c.family, c.major, c.minor), c.osClass);
  }
  // GetWindowsClass: 1 = 98, 3 = Me, 2 = 2000, 4 = XP, 5 = NT 6.x.
  const std::pair<int, int> classes[] = {{1, 3}, {3, 4}, {2, 5}, {4, 6}, {5, 6}, {0, 0}};
  // The class set here is process-wide state that OemOsClass reads without arguments, so each pair
  // has to be set and checked in turn. The pair 0, 0 covers a class with no mapping.
  for (auto [windowsClass, osClass] : classes) {
    SetWindowsClass(windowsClass);
    EXPECT_EQ(OemOsClass(), osClass) << windowsClass;
  }
  // The loop ends with class 0 set; this leaves a mapped class for tests that run later in the
  // same process.
  SetWindowsClass(5);
}

// Opens the volumes of the letters it is given, and counts what stays open.
class VolumeOpener : public StorageService {
 public:
  explicit VolumeOpener(std::string letters) : letters_(std::move(letters)) {}
  uint32_t LogicalDrives() override { return 0; }
  DriveType GetDriveType(char) override { return DriveType::Fixed; }
  Handle OpenVolume(std::string_view path) override {
    // Recorded before the decision, so letters that fail to open show up too and the string gives
    // the exact order of the probe.
    tried += VolumeLetterFromPath(path);
    if (letters_.find(VolumeLetterFromPath(path)) == std::string::npos) return kInvalidHandle;
    ++open;
    return 7;
  }
  // The count drops even when the result is false. A close too many therefore leaves open at -1,
  // and the check for 0 catches it just as it catches a handle left open.
  bool CloseHandle(Handle) override { return open-- > 0; }
  bool ScsiPassThrough(Handle, uint8_t*, uint32_t, uint32_t) override { return false; }
  bool LockVolume(Handle) override { return false; }
  bool DismountVolume(Handle) override { return false; }
  bool EjectMedia(Handle) override { return false; }
  std::string tried;
  int open = 0;

 private:
  std::string letters_;
};

TEST(OsProbe, AdministratorWhenOneOfCToGOpensForWriting) {
  struct Case {
    int osClass;
    std::string opens;
    bool admin;
    std::string tried;
  } cases[] = {
      {3, "", true, ""},          {4, "", true, ""},           {5, "", false, "CDEFG"},
      {6, "CDEFGH", true, "C"},   {6, "F", true, "CDEF"},      {6, "ABH", false, "CDEFG"},
  };
  // Classes 3 and 4 are administrator without a volume being tried. From class 5 on, the probe
  // walks C to G and stops at the first success: with only F opening it tries C, D, E, F. With A,
  // B and H opening it tries all five letters and fails, since none of those three is in its
  // range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.osClass);
    VolumeOpener storage(c.opens);
    EXPECT_EQ(HasAdminRights(c.osClass, storage), c.admin);
    EXPECT_EQ(storage.tried, c.tried);
    EXPECT_EQ(storage.open, 0);  // the probe's handle does not stay open
  }
}

// ---- volume files ----

TEST(VolumeFileNames, PlainNamesOnly) {
  // Position matters for dots and blanks: ".hidden" and "a b" pass, but "dot." and "blank " are
  // refused for their last character. The length limit lies between 255 and 256 characters.
  const std::pair<std::string, bool> names[] = {
      {"README.TXT", true}, {"Long file name.text", true}, {"a b", true}, {".hidden", true},
      {"", false},          {".", false},                  {"..", false}, {"a/b", false},
      {"a\\b", false},      {"C:", false},                 {"a*", false}, {"a?", false},
      {"a\"b", false},      {"a<b", false},                {"a|b", false}, {"tab\t", false},
      {"dot.", false},      {"blank ", false},             {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  for (const auto& [name, plain] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(PlainNameRefusal(name).empty(), plain);
  }
}

// A FAT attribute byte per file, by inode, for volumes on a file system that has none.
struct FakeAttributes {
  // Keyed by inode, not by descriptor, so a value set through one open file is still found when
  // the file is opened again. A file not seen before reads as 0, which means not hidden.
  std::map<ino_t, uint32_t> byInode;
  // The returned function keeps a pointer to this struct, so the struct must outlive the services
  // and volumes that call it.
  std::function<int(int, bool, uint32_t*)> Fn() {
    return [this](int fd, bool set, uint32_t* attributes) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) return -1;
      if (set) {
        byInode[st.st_ino] = *attributes;
      } else {
        *attributes = byInode[st.st_ino];
      }
      return 0;
    };
  }
};

// A fake machine with one USB disk, sdb, and its partition sdb1, reached as letter D. Nothing is
// mounted until a test calls Mount(), so tests can also cover the unmounted state. The mount point
// is an ordinary folder, which lets them inspect the results directly through the file system.
class LinuxVolumeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.AddUsbDisk("sdb", "1-2", "S1", "sg2");
    m.AddPartition("sdb", "sdb1");
    mountPoint = m.Root() / "media" / "DISK";
    fs::create_directories(mountPoint);
    options = LinuxVolumeFilesOptions{};
    options.sysfsRoot = m.Sys();
    options.devRoot = m.Dev();
    options.mountsFile = m.Root() / "mounts";
    // An empty name means that the letter has no disk, which is the case for E in the tests below.
    options.blockOfLetter = [](char letter) { return letter == 'D' ? std::string("sdb") : std::string(); };
    options.fatAttributes = attributes.Fn();
  }
  // One line in the layout of the kernel's mounts table: node, mount point, file system type,
  // options and two numbers. It ties sdb1 to the folder made in SetUp without a real mount.
  void Mount() { m.WriteMounts((m.Dev() / "sdb1").string() + " " + mountPoint.string() + " vfat rw 0 0\n"); }

  FakeMachine m;
  fs::path mountPoint;
  LinuxVolumeFilesOptions options;
  FakeAttributes attributes;
};

TEST_F(LinuxVolumeFilesTest, FilesLiveUnderTheLettersMount) {
  Mount();
  LinuxVolumeFilesService service(options);
  std::string error;
  auto volume = service.Open('D', &error);
  ASSERT_TRUE(volume) << error;
  const std::vector<uint8_t> text{'h', 'i', '\r', '\n'};
  ASSERT_TRUE(volume->MakeFolder({"DOCS"}));
  ASSERT_TRUE(volume->Write({"DOCS", "A.TXT"}, text));
  ASSERT_TRUE(volume->Write({"B.BIN"}, std::vector<uint8_t>(5000, 0x5A)));
  // The first write left 5000 bytes, so the size of 4 checked below shows that the old tail is cut
  // off and not just overwritten at the start.
  ASSERT_TRUE(volume->Write({"B.BIN"}, text));  // overwritten whole
  ASSERT_TRUE(volume->SetHidden({"B.BIN"}, true));
  ASSERT_TRUE(volume->Flush());

  // Read through the plain path and in binary, so the check does not depend on the volume's own
  // Read and also proves that the line ending was stored unchanged.
  std::ifstream in(mountPoint / "DOCS" / "A.TXT", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi\r\n");
  std::vector<VolumeFileEntry> entries;
  ASSERT_TRUE(volume->List({}, &entries));
  std::map<std::string, VolumeFileEntry> byName;
  for (auto& e : entries) byName[e.name] = e;
  // Two entries, because List gives just the folder it is asked for: A.TXT inside DOCS does not
  // appear. The map makes the check independent of the order of the listing.
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_TRUE(byName["DOCS"].folder);
  EXPECT_FALSE(byName["DOCS"].hidden);
  EXPECT_TRUE(byName["B.BIN"].hidden);
  EXPECT_EQ(byName["B.BIN"].size, 4u);
  uint64_t size = 0;
  ASSERT_TRUE(volume->Size({"B.BIN"}, &size));
  EXPECT_EQ(size, 4u);
  std::vector<uint8_t> back;
  ASSERT_TRUE(volume->Read({"DOCS", "A.TXT"}, &back));
  EXPECT_EQ(back, text);
  ASSERT_TRUE(volume->SetHidden({"B.BIN"}, false));
  // The vector still holds the first listing, in which B.BIN is hidden, so the loop below passes
  // only if List replaces the old content.
  ASSERT_TRUE(volume->List({}, &entries));
  for (auto& e : entries) EXPECT_FALSE(e.hidden) << e.name;

  // The order matters: DOCS is refused while A.TXT is in it, then goes once the file is gone.
  // Removal is thus not recursive.
  EXPECT_EQ(volume->Remove({"DOCS"}).code, VolumeFileCode::NotEmpty);
  EXPECT_TRUE(volume->Remove({"DOCS", "A.TXT"}));
  EXPECT_TRUE(volume->Remove({"DOCS"}));
  EXPECT_EQ(volume->Read({"DOCS", "A.TXT"}, &back).code, VolumeFileCode::NotFound);
  // B.BIN is a file used as a folder, which has its own code and is not reported as a missing
  // name.
  EXPECT_EQ(volume->Read({"B.BIN", "X"}, &back).code, VolumeFileCode::NotAFolder);
}

TEST_F(LinuxVolumeFilesTest, NothingIsWrittenOutsideTheVolume) {
  Mount();
  // a link inside the volume to a folder outside it
  const fs::path outside = m.Root() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, mountPoint / "LINK");
  // The service is a temporary that is gone after this statement, so the volume it returns must
  // work without it.
  auto volume = LinuxVolumeFilesService(options).Open('D', nullptr);
  ASSERT_TRUE(volume);
  const std::vector<uint8_t> data{1, 2, 3};
  // Each name is a list of path parts, so a part that itself holds a slash is refused, as are
  // "..", an empty part and a drive colon. LINK is refused both as a folder on the way and as the
  // final name, because following it would leave the volume.
  const VolumeFileName refused[] = {
      {".."}, {"..", "outside", "X"}, {"a/../../X"}, {"/tmp/X"}, {""}, {"DIR", ""}, {"X:"}, {"LINK", "X"}, {"LINK"},
  };
  for (const auto& name : refused) {
    SCOPED_TRACE(name.empty() ? "" : name[0]);
    const auto r = volume->Write(name, data);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.message.empty());
    EXPECT_FALSE(volume->MakeFolder(name));
  }
  EXPECT_EQ(volume->Write({"a/b"}, data).code, VolumeFileCode::BadName);
  // An empty list of parts names the root of the volume, which cannot be written as a file.
  EXPECT_FALSE(volume->Write({}, data));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(m.Root() / "X"));
}

TEST_F(LinuxVolumeFilesTest, AnUnmountedVolumeIsMountedOrRefusedNamingTheNode) {
  std::string error;
  // No mount callback is set yet, so Open can only refuse, and its message must name the
  // partition's node and not just the letter.
  EXPECT_FALSE(LinuxVolumeFilesService(options).Open('D', &error));
  EXPECT_NE(error.find((m.Dev() / "sdb1").string()), std::string::npos) << error;
  EXPECT_NE(error.find("not mounted"), std::string::npos) << error;
  EXPECT_FALSE(LinuxVolumeFilesService(options).Open('E', &error));
  EXPECT_NE(error.find("E:"), std::string::npos) << error;

  // the disk service's answer, as D-Bus gives it back
  fs::path asked;
  // The callback gets the node to mount and returns the mount point; an empty string means
  // failure, with the reason in why. Open has to pass that reason on in its own error.
  options.mount = [&](const fs::path& node, std::string* why) {
    asked = node;
    *why = "org.freedesktop.UDisks2.Error.NotAuthorized";
    return std::string();
  };
  EXPECT_FALSE(LinuxVolumeFilesService(options).Open('D', &error));
  EXPECT_EQ(asked, m.Dev() / "sdb1");
  EXPECT_NE(error.find("NotAuthorized"), std::string::npos) << error;

  // This test writes no line to the mounts file, so Open must use the path the callback returns
  // instead of looking the mount up again.
  options.mount = [&](const fs::path&, std::string*) { return mountPoint.string(); };
  auto volume = LinuxVolumeFilesService(options).Open('D', &error);
  ASSERT_TRUE(volume) << error;
  EXPECT_TRUE(volume->Write({"X.TXT"}, std::vector<uint8_t>{1}));
  EXPECT_TRUE(fs::exists(mountPoint / "X.TXT"));
}

TEST_F(LinuxVolumeFilesTest, TheMountPointOfALetter) {
  EXPECT_EQ(MountPointOfLetter(options, 'D'), "");
  Mount();
  EXPECT_EQ(MountPointOfLetter(options, 'D'), mountPoint.string());
  EXPECT_EQ(MountPointOfLetter(options, 'E'), "");
}

TEST_F(LinuxVolumeFilesTest, HiddenNeedsAVolumeWithFatAttributes) {
  Mount();
  options.fatAttributes = [](int, bool, uint32_t*) {
    // ENOTTY is what an ioctl gives on a file system that does not know the request. Writing still
    // works there; only SetHidden fails, with a message that says what is absent.
    errno = ENOTTY;
    return -1;
  };
  auto volume = LinuxVolumeFilesService(options).Open('D', nullptr);
  ASSERT_TRUE(volume);
  ASSERT_TRUE(volume->Write({"A"}, std::vector<uint8_t>{1}));
  const auto r = volume->SetHidden({"A"}, true);
  EXPECT_EQ(r.code, VolumeFileCode::Failed);
  EXPECT_NE(r.message.find("FAT attributes"), std::string::npos) << r.message;
}

// ---- the OEM programs' lock, dismount and letters on Linux ----

TEST(LinuxOemStorage, LettersStartAtD) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-3", "S2", "sg3");
  LinuxStorageOptions options = m.Options();
  options.openMode = StorageOpenMode::Oem;
  options.firstLetter = 'D';
  LinuxStorage storage(options);
  // sdb takes the first letter, D, and sdc the next, E. Bit 0 stands for A, so the mask has bits 3
  // and 4 set: 8 + 16 = 24.
  EXPECT_EQ(storage.LogicalDrives(), (1u << ('D' - 'A')) | (1u << ('E' - 'A')));
  EXPECT_EQ(storage.GetDriveType('B'), DriveType::NoRootDir);
  EXPECT_EQ(storage.GetDriveType('D'), DriveType::Removable);
  EXPECT_EQ(storage.PhysicalDriveLetter(1), 'D');
  EXPECT_EQ(storage.BlockNameOfLetter('E'), "sdc");
  // B lies before firstLetter, so it has no disk here, though the same path opens sdb in the next
  // test, where firstLetter is not set.
  EXPECT_EQ(storage.OpenVolume("\\\\.\\B:"), kInvalidHandle);
  const Handle h = storage.OpenVolume("\\\\.\\D:");
  EXPECT_NE(h, kInvalidHandle);
  EXPECT_TRUE(storage.UnlockVolume(h));
  storage.CloseHandle(h);
  // A closed handle is no longer known to the storage, so the same call that succeeded above now
  // fails.
  EXPECT_FALSE(storage.UnlockVolume(h));
}

TEST(LinuxOemStorage, ABusyMountFailsTheDismountAndTheLogNamesIt) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2", "S1", "sg2");
  m.AddPartition("sdb", "sdb1");
  m.AddPartition("sdb", "sdb2");
  const std::string first = (m.Root() / "media" / "ONE").string(), second = (m.Root() / "media" / "TWO").string();
  // The order of these lines is what the cases rely on: ONE is listed first and TWO last, and the
  // dismount works backwards from TWO.
  m.WriteMounts((m.Dev() / "sdb1").string() + " " + first + " vfat rw 0 0\n" + (m.Dev() / "sdb2").string() + " " +
                second + " vfat rw 0 0\n");
  struct Case {
    const char* what;
    std::map<std::string, int> errors;  // by mount point; none: it unmounts
    int userAnswer;                     // -1: no user unmount wired; 0 refuses; 1 does it
    bool dismounts;
    std::vector<std::string> tried;     // in order
    std::string logged;
  } const cases[] = {
      {"both unmount, last mounted first", {}, -1, true, {second, first}, ""},
      {"a busy mount", {{second, EBUSY}}, 1, false, {second}, second + " is busy"},
      {"the first one busy", {{first, EBUSY}}, -1, false, {second, first}, first + " is busy"},
      {"no right, nothing wired", {{second, EPERM}}, -1, false, {second}, "cannot unmount " + second},
      {"no right, the desktop's service does it", {{second, EPERM}, {first, EPERM}}, 1, true, {second, first}, ""},
      {"no right, the desktop's service refuses", {{second, EPERM}}, 0, false, {second}, "NotAuthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> tried, log;
    std::vector<std::string> userNodes;
    LinuxStorageOptions options = m.Options();
    options.openMode = StorageOpenMode::Oem;
    options.log = [&log](const std::string& line) { log.push_back(line); };
    // Stands in for the system's umount: 0 for success, or -1 with the reason in errno. Flags must
    // be 0, since a lazy detach would report success while files on the mount are still in use.
    options.umount = [&](const char* point, int flags) {
      EXPECT_EQ(flags, 0) << "undone, not detached";
      tried.push_back(point);
      auto it = c.errors.find(point);
      if (it == c.errors.end()) return 0;
      errno = it->second;
      return -1;
    };
    // With -1 the callback stays unset, which is different from one that is set and refuses: the
    // first logs "cannot unmount", the second must log the service's own reason.
    if (c.userAnswer >= 0) {
      options.unmountForUser = [&](const fs::path& node, const std::string&, std::string* why) {
        userNodes.push_back(node.string());
        *why = "org.freedesktop.UDisks2.Error.NotAuthorized";
        return c.userAnswer == 1;
      };
    }
    LinuxStorage storage(options);
    const Handle h = storage.OpenVolume("\\\\.\\B:");
    ASSERT_NE(h, kInvalidHandle);
    EXPECT_TRUE(storage.LockVolume(h)) << "a mounted disk locks: the dismount finds a busy mount";
    EXPECT_EQ(storage.DismountVolume(h), c.dismounts);
    EXPECT_EQ(tried, c.tried);
    if (c.logged.empty()) {
      // A dismount that succeeds must log nothing. The message calls front(), which is evaluated
      // only on failure, when the log has at least one line.
      EXPECT_TRUE(log.empty()) << log.front();
    } else {
      ASSERT_FALSE(log.empty());
      EXPECT_NE(log.back().find(c.logged), std::string::npos) << log.back();
    }
    // rfind with position 0 is a test for a prefix: the callback must get a device node such as
    // sdb1 or sdb2, not the mount point. Cases that never reach the callback leave the list empty.
    for (const auto& node : userNodes) EXPECT_EQ(node.rfind((m.Dev() / "sdb").string(), 0), 0u) << node;
  }
}

}  // namespace
