/*
 * Exercises LinuxStorage from finding disks to reading back SCSI results, on a made-up machine.
 * Most tests plug disks into a FakeMachine, build a LinuxStorage from its options, and check the
 * letters, the handles or the bytes of a pass-through request. Where the kernel's answer matters,
 * options.openNode and options.sgIo put lambdas in place of open and SG_IO, which record the calls
 * and choose the result. The SgIoRequest and SgIoResult tests need no storage and call the
 * conversion functions on hand-built headers. Plugging or pulling a disk shows at the storage's
 * next look, so several tests call LogicalDrives just for its effect on the letters.
 */
#include "platform/linux/linux_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <optional>
#include <cerrno>
#include <climits>
#include <functional>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/tests/fake_linux_machine.h"
#include "platform/tests/volume_images.h"

namespace {

namespace fs = std::filesystem;
using namespace zql::platform;

// Bit 0 stands for A, so 'B' gives 0x2 and 'F' gives 0x20. Pass a capital: 'b' would ask for a
// shift by 33, which a 32-bit value does not define.
uint32_t LetterBit(char letter) { return 1u << (letter - 'A'); }

using zql::platform::fakes::FakeMachine;

// ---- discovery and letters ----

TEST(LinuxStorageDiscovery, GivesLettersToUsbDisksOnlyInKernelNameOrder) {
  FakeMachine m;
  m.AddAtaDisk("sda", "0", "sg0");
  m.AddAtaDisk("sr0", "1", "sg1");  // removable, but not on USB
  m.AddVirtualDisk("loop0");
  // Added before the other USB disks, yet it must end up with F. Kernel names count up from sdz to
  // sdaa, so the longer name comes last, where plain text order would put sdaa ahead of sdb.
  m.AddUsbDisk("sdaa", "1-4", "", "sg6");
  // The bus decides and not the disk's own removable flag: this one is still expected as
  // DriveType::Removable, while the removable sr0 above gets no letter.
  m.AddUsbDisk("sdc", "2-1", "", "sg3", 0, "0");  // USB disk that calls itself fixed
  m.AddUsbDisk("sdb", "1-2.3", "A1B2", "sg2");
  // Port and serial are the same for both units, so the unit number in the last argument is all
  // that keeps them apart. They need a letter each, D and E.
  m.AddUsbDisk("sdd", "1-6", "R7", "sg4", 0);  // two units of one card reader
  m.AddUsbDisk("sde", "1-6", "R7", "sg5", 1);
  LinuxStorage storage(m.Options());

  // Letters start at B; A stays free even though five disks are present.
  EXPECT_EQ(storage.LogicalDrives(),
            LetterBit('B') | LetterBit('C') | LetterBit('D') | LetterBit('E') | LetterBit('F'));
  struct Case {
    char letter;
    DriveType type;
    std::string port;
  } cases[] = {
      {'A', DriveType::NoRootDir, ""},        {'B', DriveType::Removable, "1-2.3"},
      {'C', DriveType::Removable, "2-1"},     {'D', DriveType::Removable, "1-6"},
      {'E', DriveType::Removable, "1-6"},     {'F', DriveType::Removable, "1-4"},
      {'G', DriveType::NoRootDir, ""},        {'Z', DriveType::NoRootDir, ""},
      {'\0', DriveType::NoRootDir, ""},
  };
  // A letter that was given to no port answers with an empty port path, and so does a character
  // that is no letter at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter);
    EXPECT_EQ(storage.GetDriveType(c.letter), c.type);
    EXPECT_EQ(storage.PortPathOfLetter(c.letter), c.port);
  }
  const std::string dev = m.Dev().string();
  // A disk without a serial has that part left out, and the lines are joined without a line end
  // after the last one.
  EXPECT_EQ(DescribeLinuxStorage(storage), "B: sdb, USB port 1-2.3, serial A1B2, " + dev + "/sg2\n" +
                                               "C: sdc, USB port 2-1, " + dev + "/sg3\n" +
                                               "D: sdd, USB port 1-6, serial R7, " + dev + "/sg4\n" +
                                               "E: sde, USB port 1-6, serial R7, " + dev + "/sg5\n" +
                                               "F: sdaa, USB port 1-4, " + dev + "/sg6");
}

TEST(LinuxStorageDiscovery, APortKeepsItsLetterForEveryDiskPluggedThere) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-4", "S2", "sg3");
  LinuxStorage storage(m.Options());
  EXPECT_EQ(storage.LogicalDrives(), LetterBit('B') | LetterBit('C'));

  m.Unplug("sdb");
  EXPECT_EQ(storage.LogicalDrives(), LetterBit('C'));
  EXPECT_EQ(storage.GetDriveType('B'), DriveType::NoRootDir);
  // The letter outlives the disk: B is still tied to port 1-2.3 while nothing is plugged there.
  // That tie gives sde the letter B further down.
  EXPECT_EQ(storage.PortPathOfLetter('B'), "1-2.3");

  m.AddUsbDisk("sdd", "1-5", "S3", "sg4");  // a new port takes a letter never given while there is one
  EXPECT_EQ(storage.LogicalDrives(), LetterBit('C') | LetterBit('D'));

  m.AddUsbDisk("sde", "1-2.3", "S9", "sg5");  // another disk, under another kernel name, in the first port
  EXPECT_EQ(storage.LogicalDrives(), LetterBit('B') | LetterBit('C') | LetterBit('D'));
  EXPECT_NE(DescribeLinuxStorage(storage).find("B: sde, USB port 1-2.3, serial S9"), std::string::npos);

  m.Unplug("sdc");
  m.AddUsbDisk("sdg", "1-7", "S2", "sg7");  // the same disk in another port is in another place
  // C stays reserved for the empty port 1-4, so port 1-7 takes E, the next letter not yet given.
  // Serial S2 was last seen under C, which shows that the serial does not carry the letter along.
  EXPECT_EQ(storage.LogicalDrives(), LetterBit('B') | LetterBit('D') | LetterBit('E'));

  // The units of a card reader keep their letters even when they come back under swapped names.
  m.AddUsbDisk("sdh", "1-6", "R", "sg8", 0);
  m.AddUsbDisk("sdi", "1-6", "R", "sg9", 1);
  EXPECT_EQ(storage.LogicalDrives() & (LetterBit('F') | LetterBit('G')), LetterBit('F') | LetterBit('G'));
  m.Unplug("sdh");
  m.Unplug("sdi");
  EXPECT_EQ(storage.LogicalDrives() & (LetterBit('F') | LetterBit('G')), 0u);
  // Unit 1 now has the earlier kernel name. F must still go to unit 0, which is sdk, so a letter
  // hangs on port and unit together; neither the name order nor the serial, changed from R to R2,
  // may move it.
  m.AddUsbDisk("sdj", "1-6", "R2", "sg10", 1);
  m.AddUsbDisk("sdk", "1-6", "R2", "sg11", 0);
  storage.LogicalDrives();
  const std::string text = DescribeLinuxStorage(storage);
  EXPECT_NE(text.find("F: sdk,"), std::string::npos) << text;
  EXPECT_NE(text.find("G: sdj,"), std::string::npos) << text;
}

// A shift at a station of 16 ports: disk after disk into the same sockets, each taken out before
// the next goes in, with the program looking at every plug and every pull.
TEST(LinuxStorageDiscovery, SixteenPortsRunThroughTwoHundredDisks) {
  FakeMachine m;
  LinuxStorage storage(m.Options());
  constexpr int kPorts = 16;
  constexpr int kDisks = 200;
  // Disk 16 goes where disk 0 was: 16 % 16 + 1 is 1, so both get port 1-1.1.
  auto portOf = [](int n) { return "1-1." + std::to_string(n % kPorts + 1); };
  std::map<std::string, char> letterOfPort;
  for (int n = 0; n < kDisks; ++n) {
    SCOPED_TRACE(n);
    const std::string name = "sd" + std::to_string(n);  // the kernel's names never repeat here
    if (n >= kPorts) {
      // Disk n - 16 sits in the port that disk n is about to take, for instance sd0 when n is 16,
      // so it has to leave first. The look right after must show one letter fewer.
      m.Unplug("sd" + std::to_string(n - kPorts));
      ASSERT_EQ(std::popcount(storage.LogicalDrives()), kPorts - 1);
    }
    m.AddUsbDisk(name, portOf(n), "SN" + std::to_string(n), "sg" + std::to_string(n));
    const uint32_t drives = storage.LogicalDrives();
    // The count climbs from 1 to 16 over the first disks and then stays there. If each disk used
    // up a letter of its own, the 25 from B to Z would run out long before disk 200.
    ASSERT_EQ(std::popcount(drives), std::min(n + 1, kPorts));
    // The new disk is the one the text names with a letter; it must be its port's.
    const std::string text = DescribeLinuxStorage(storage);
    // The blank before the name and the comma after it pin the whole name, so sd1 cannot match the
    // line of sd10. The letter stands right before the match, which is why the position must be
    // above 0 and at - 1 is read below.
    const size_t at = text.find(": " + name + ", USB port " + portOf(n) + ",");
    ASSERT_NE(at, std::string::npos) << text;
    ASSERT_GT(at, 0u);
    const char letter = text[at - 1];
    if (n < kPorts) {
      letterOfPort[portOf(n)] = letter;
    } else {
      ASSERT_EQ(letter, letterOfPort[portOf(n)]);
    }
    // The sg node's name changes with every disk, so opening the letter in each round checks that
    // it leads to the node of the disk now in the port. The handle is closed before that disk is
    // pulled.
    Handle h = storage.OpenVolume(VolumePath(letter));
    ASSERT_NE(h, kInvalidHandle) << storage.OpenFailure(letter);
    EXPECT_TRUE(storage.CloseHandle(h));
  }
  EXPECT_EQ(letterOfPort.size(), size_t{kPorts});
}

TEST(LinuxStorageDiscovery, ALetterIsFreeOnceItsDiskIsGone) {
  FakeMachine m;
  std::vector<std::string> names;
  for (char c = 'b'; c <= 'z'; ++c) names.push_back(std::string("sd") + c);
  names.push_back("sdaa");  // the 26th disk
  // Disk and port run in step: sdb on port 1-1 gets B, sdc on 1-2 gets C, and so on up to sdz on
  // 1-25 with Z. The port checks below rely on this.
  for (size_t i = 0; i < 25; ++i) {
    m.AddUsbDisk(names[i], "1-" + std::to_string(i + 1), "", "sg" + std::to_string(i + 2));
  }
  LinuxStorage storage(m.Options());
  // Bits 1 to 25 are set: B to Z, without A.
  const uint32_t bToZ = 0x03FFFFFEu;
  EXPECT_EQ(storage.LogicalDrives(), bToZ);

  // A 26th disk while all 25 are there: no letter, and it says so.
  m.AddUsbDisk(names[25], "1-26", "", "sg27");
  EXPECT_EQ(storage.LogicalDrives(), bToZ);
  const std::string last = "sdaa, USB port 1-26, " + (m.Dev() / "sg27").string() + ": no drive letter left";
  EXPECT_NE(DescribeLinuxStorage(storage).find(last), std::string::npos);

  // The disk of letter D goes: the one without a letter takes D at the next look.
  m.Unplug("sdd");
  // The mask looks the same as before, because the waiting disk fills the gap within the same
  // look. Only the port behind D tells that the letter has changed hands.
  EXPECT_EQ(storage.LogicalDrives(), bToZ);
  EXPECT_EQ(storage.PortPathOfLetter('D'), "1-26");
  EXPECT_EQ(DescribeLinuxStorage(storage).find("no drive letter left"), std::string::npos);

  // Of several free letters, a new place takes the one whose disk has been gone longest.
  m.Unplug("sdg");
  // This look between the two pulls is what makes G the older gap. Without it the storage would
  // find both disks gone at once and have no order to go by.
  storage.LogicalDrives();
  m.Unplug("sdc");
  storage.LogicalDrives();
  m.AddUsbDisk("sdzz", "2-1", "", "sg40");
  storage.LogicalDrives();
  EXPECT_EQ(storage.PortPathOfLetter('G'), "2-1");
  // C was free as well and comes first in the alphabet, but it stays with its old port because G
  // had been free for longer.
  EXPECT_EQ(storage.PortPathOfLetter('C'), "1-2");
}

// Port alignment: the letters of the ports whose disks are gone are forgotten, and the disks
// plugged next take the lowest free letters in the order they go in; a disk still there keeps its.
TEST(LinuxStorageDiscovery, ForgottenLettersGoToTheNextDisksInPlugOrder) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-1", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-2", "S2", "sg3");
  m.AddUsbDisk("sdd", "1-3", "S3", "sg4");
  m.AddUsbDisk("sde", "1-4", "S4", "sg5");
  LinuxStorage storage(m.Options());
  EXPECT_EQ(storage.LogicalDrives(), LetterBit('B') | LetterBit('C') | LetterBit('D') | LetterBit('E'));
  m.Unplug("sdb");
  m.Unplug("sdc");
  m.Unplug("sde");
  // No look is taken between the pulls and this call, so it has to find out for itself which disks
  // are gone. Port 1-3 still has its disk and keeps D; B, C and E are released.
  ASSERT_TRUE(storage.ForgetDriveLetters());
  EXPECT_EQ(storage.PortPathOfLetter('B'), "");
  EXPECT_EQ(storage.PortPathOfLetter('D'), "1-3");

  // Port 1-4 had E and now gets B, since the order of plugging decides and not the port number or
  // the earlier letter. D is still taken, so the third disk goes from C on to E.
  const std::pair<const char*, const char*> plugged[] = {{"1-4", "B"}, {"1-1", "C"}, {"1-2", "E"}};
  int n = 10;
  for (const auto& [port, letter] : plugged) {
    m.AddUsbDisk("sd" + std::to_string(n), port, "", "sg" + std::to_string(n));
    ++n;
    // Looking after each plug is what shows the storage their order; disks first seen in the same
    // look are lettered by kernel name.
    storage.LogicalDrives();
    EXPECT_EQ(storage.PortPathOfLetter(letter[0]), port) << letter;
  }
  EXPECT_EQ(storage.PortPathOfLetter('D'), "1-3");

  // Without forgetting, a port keeps its new letter.
  m.Unplug("sd10");
  storage.LogicalDrives();
  m.AddUsbDisk("sd20", "1-4", "", "sg20");
  storage.LogicalDrives();
  EXPECT_EQ(storage.PortPathOfLetter('B'), "1-4");
}

TEST(LinuxStorageDiscovery, SaysSoWhenNoDiskIsFound) {
  FakeMachine m;
  m.AddAtaDisk("sda", "0", "sg0");
  LinuxStorageOptions missing = m.Options();
  missing.sysfsRoot = m.Root() / "no-such-sys";
  // A machine without USB disks and one without any sysfs tree must answer alike: no letters, no
  // handle and the same text, with no exception from the missing folder.
  for (const auto& options : {m.Options(), missing}) {
    LinuxStorage storage(options);
    EXPECT_EQ(storage.LogicalDrives(), 0u);
    EXPECT_EQ(storage.OpenVolume("\\\\.\\B:"), kInvalidHandle);
    EXPECT_EQ(DescribeLinuxStorage(storage), "no removable USB disk found");
  }
}

TEST(LinuxStorageDiscovery, DefaultsLookAtThisMachineWithoutFailing) {
  // This runs against the real machine, whose disks are unknown, so it checks just what must hold
  // anywhere: A is not given out, and the description has some text even when no disk is found.
  auto storage = MakeLinuxStorage();
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->LogicalDrives() & LetterBit('A'), 0u);
  EXPECT_FALSE(DescribeLinuxStorage(*storage).empty());
}

// ---- handles ----

// A request with no data, as TEST UNIT READY sends it.
std::array<uint8_t, spt::kHeaderSize> NoDataRequest() {
  // The zeroed array already holds opcode 0, which is TEST UNIT READY, with a transfer length of
  // 0. Just the header length, the command length and the time-out need values.
  std::array<uint8_t, spt::kHeaderSize> r{};
  zql::PutLe16(&r[spt::kLength], spt::kHeaderSize);
  r[spt::kCdbLength] = 12;
  zql::PutLe32(&r[spt::kTimeOut], 4);
  return r;
}

TEST(LinuxStorageHandles, OpensPresentLettersThatHaveAnSgNode) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-4", "S2", "");  // no sg driver
  LinuxStorage storage(m.Options());
  ASSERT_EQ(storage.LogicalDrives(), LetterBit('B') | LetterBit('C'));
  // LogicalDrives is not called again after this, so D: opens below only if OpenVolume takes a
  // look of its own.
  m.AddUsbDisk("sdd", "1-5", "S3", "sg4");  // plugged since the last look

  // A volume is named as Windows does it: the device prefix, a letter in either case, a colon and
  // nothing more. A bare B: lacks the prefix, and a trailing backslash would name the root folder
  // instead of the volume. C: has a letter but no sg node, so it cannot open.
  struct Case {
    const char* path;
    bool opens;
  } cases[] = {
      {"\\\\.\\B:", true},  {"\\\\.\\b:", true},    {"\\\\.\\D:", true},     {"\\\\.\\C:", false},
      {"\\\\.\\E:", false}, {"\\\\.\\A:", false},   {"B:", false},           {"\\\\.\\B:\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Handle h = storage.OpenVolume(c.path);
    EXPECT_EQ(h != kInvalidHandle, c.opens);
    if (h == kInvalidHandle) continue;
    // Zero is kept out of use besides kInvalidHandle, so a zeroed Handle variable cannot lead to
    // an open disk.
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(storage.CloseHandle(h));
    EXPECT_FALSE(storage.CloseHandle(h));
  }

  Handle first = storage.OpenVolume("\\\\.\\B:");
  Handle second = storage.OpenVolume("\\\\.\\B:");
  // Each open gets a handle of its own, so that closing one leaves the other valid.
  EXPECT_NE(first, second);
  EXPECT_TRUE(storage.CloseHandle(first));
  EXPECT_TRUE(storage.CloseHandle(second));

  m.Unplug("sdb");  // gone since the last look: its old sg node must not be opened
  EXPECT_EQ(storage.OpenVolume("\\\\.\\B:"), kInvalidHandle);
}

TEST(LinuxStorageHandles, RequestsOnAHandleThatIsNoSgNodeOrIsClosedFail) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");  // the fake node is a plain file: SG_IO fails on it
  LinuxStorage storage(m.Options());
  Handle h = storage.OpenVolume("\\\\.\\B:");
  ASSERT_NE(h, kInvalidHandle);
  auto request = NoDataRequest();
  EXPECT_FALSE(storage.ScsiPassThrough(h, request.data(), spt::kHeaderSize, spt::kHeaderSize));
  EXPECT_FALSE(storage.EjectMedia(h));
  // Locking and dismounting go by the mount table and not by SG_IO, so they succeed on a node
  // where every command fails.
  EXPECT_TRUE(storage.LockVolume(h));
  EXPECT_TRUE(storage.DismountVolume(h));  // nothing mounted: nothing to undo

  ASSERT_TRUE(storage.CloseHandle(h));
  // A closed handle, the invalid marker and 0 are all refused with false, whichever call receives
  // them.
  for (Handle bad : {h, kInvalidHandle, Handle{0}}) {
    EXPECT_FALSE(storage.ScsiPassThrough(bad, request.data(), spt::kHeaderSize, spt::kHeaderSize));
    EXPECT_FALSE(storage.LockVolume(bad));
    EXPECT_FALSE(storage.DismountVolume(bad));
    EXPECT_FALSE(storage.EjectMedia(bad));
  }
}

TEST(LinuxStorageHandles, CommandsOnSeveralThreadsWhileHandlesComeAndGo) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-4", "S2", "sg3");
  LinuxStorage storage(m.Options());
  std::vector<Handle> handles = {storage.OpenVolume("\\\\.\\B:"), storage.OpenVolume("\\\\.\\C:")};
  // Nothing can be delivered, since the fake nodes are plain files on which SG_IO fails. The final
  // 0 therefore says little; a crash, a hang or a request wrongly reported as sent is what this
  // test can catch.
  std::atomic<int> delivered{0};
  std::vector<std::thread> workers;
  for (Handle h : handles) {
    workers.emplace_back([&storage, &delivered, h] {
      for (int i = 0; i < 200; ++i) {
        auto request = NoDataRequest();
        if (storage.ScsiPassThrough(h, request.data(), spt::kHeaderSize, spt::kHeaderSize)) ++delivered;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    storage.LogicalDrives();
    // Opens and closes B: over and over while the first worker sends on it, so the shared hold on
    // the disk changes its users during running commands.
    storage.CloseHandle(storage.OpenVolume("\\\\.\\B:"));
  }
  storage.CloseHandle(handles[0]);  // while its worker may still be sending
  // The workers use storage and delivered by reference, so they must end before either goes out of
  // scope and before the count is read.
  for (auto& w : workers) w.join();
  EXPECT_EQ(delivered.load(), 0);
}

// ---- the SG_IO request ----

struct Header {
  // The defaults make a valid command without data. Tests name just the fields they change, and
  // such designated initializers have to follow the order of declaration here.
  uint16_t length = spt::kHeaderSize;
  uint8_t cdbLength = 12;
  uint8_t dataIn = 0;
  uint32_t transferLength = 0;
  uint32_t timeOut = 4;
  // The data area starts four bytes after the 44-byte header, so a transfer of 512 bytes needs a
  // buffer of 48 + 512 = 560.
  uint32_t dataOffset = 48;
};

// Builds the buffer a pass-through caller would hand over: the header fields in little-endian
// order and zeros elsewhere. The size must cover at least a whole header, because the fields are
// written without a check. It may disagree with the sizes later declared to FillSgIo.
std::vector<uint8_t> Request(const Header& h, size_t size) {
  std::vector<uint8_t> r(size);
  zql::PutLe16(&r[spt::kLength], h.length);
  r[spt::kCdbLength] = h.cdbLength;
  r[spt::kDataIn] = h.dataIn;
  zql::PutLe32(&r[spt::kTransferLength], h.transferLength);
  zql::PutLe32(&r[spt::kTimeOut], h.timeOut);
  zql::PutLe32(&r[spt::kDataOffset], h.dataOffset);
  // 0xFF lies in the vendor range of opcodes, so no standard meaning is attached to it. Tests
  // about a certain command overwrite this byte.
  r[spt::kCdb] = 0xFF;
  return r;
}

TEST(SgIoRequest, CarriesCommandDataAndTimeOutOfThePassThroughHeader) {
  // A read of 512 bytes needs 560 bytes written back and a write needs 560 bytes read. With a
  // transfer length of 0 the offset does not matter, so even 0xFFFFFFFF passes. The header gives
  // the time-out in seconds and sg wants milliseconds: 4 becomes 4000, while 0xFFFFFFFF times 1000
  // no longer fits and is capped at UINT_MAX.
  struct Case {
    const char* name;
    Header header;
    uint32_t inSize, outSize;
    int direction;
    ptrdiff_t dataAt;  // -1: no data pointer
    unsigned timeoutMs;
  } cases[] = {
      {"no data", {}, 44, 44, SG_DXFER_NONE, -1, 4000},
      {"no data although flagged in", {.dataIn = 1, .dataOffset = 0xFFFFFFFF}, 44, 44, SG_DXFER_NONE, -1, 4000},
      {"data in", {.dataIn = 1, .transferLength = 512}, 44, 560, SG_DXFER_FROM_DEV, 48, 4000},
      {"data out", {.cdbLength = 16, .transferLength = 512}, 560, 44, SG_DXFER_TO_DEV, 48, 4000},
      {"1-byte read declared as 2", {.dataIn = 1, .transferLength = 2}, 44, 50, SG_DXFER_FROM_DEV, 48, 4000},
      {"time-out beyond the field", {.timeOut = 0xFFFFFFFF}, 44, 44, SG_DXFER_NONE, -1, UINT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same buffer is read from and written back to, so it is as long as the larger of the two
    // sizes.
    auto request = Request(c.header, std::max(c.inSize, c.outSize));
    std::array<uint8_t, kSgSenseSize> sense{};
    sg_io_hdr_t io{};
    ASSERT_TRUE(FillSgIo(request.data(), c.inSize, c.outSize, sense, io));
    EXPECT_EQ(io.interface_id, 'S');
    EXPECT_EQ(io.cmd_len, c.header.cdbLength);
    // The command, data and sense pointers lead into the caller's own memory and not to copies.
    // Both request and sense must therefore stay in place until the command is done.
    EXPECT_EQ(io.cmdp, request.data() + spt::kCdb);
    EXPECT_EQ(io.dxfer_direction, c.direction);
    EXPECT_EQ(io.dxfer_len, c.header.transferLength);
    EXPECT_EQ(io.dxferp, c.dataAt < 0 ? nullptr : request.data() + c.dataAt);
    EXPECT_EQ(io.timeout, c.timeoutMs);
    EXPECT_EQ(io.sbp, sense.data());
    EXPECT_EQ(io.mx_sb_len, kSgSenseSize);
  }
}

TEST(SgIoRequest, RefusesMalformedHeaders) {
  // Several cases lie one step past what is accepted: 48 + 513 = 561 does not fit in 560, and 17
  // command bytes exceed the 16 there is room for. A read is measured against outSize and a write
  // against inSize, so room on the other side does not help. In the last case 0xFFFFFFF0 + 0x20
  // wraps to 0x10 in 32 bits, which would look as if it fitted in 64 bytes.
  struct Case {
    const char* name;
    Header header;
    uint32_t inSize, outSize;
  } cases[] = {
      {"length field 0", {.length = 0}, 44, 44},
      {"length field 45", {.length = 45}, 45, 45},
      {"command block of 17 bytes", {.cdbLength = 17}, 44, 44},
      {"buffer shorter than a header", {}, 43, 44},
      {"no room for the status", {}, 44, 43},
      {"data in past the bytes written back", {.dataIn = 1, .transferLength = 513}, 44, 560},
      {"data in that only the bytes read would hold", {.dataIn = 1, .transferLength = 512}, 560, 44},
      {"data out past the bytes read", {.transferLength = 512}, 559, 560},
      {"data out that only the bytes written back would hold", {.transferLength = 512}, 44, 560},
      {"offset and length wrapping round", {.dataIn = 1, .transferLength = 0x20, .dataOffset = 0xFFFFFFF0}, 64, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request writes all header fields, so the buffer holds a full header even where the declared
    // size is just 43.
    auto request = Request(c.header, std::max<size_t>({c.inSize, c.outSize, spt::kHeaderSize}));
    std::array<uint8_t, kSgSenseSize> sense{};
    sg_io_hdr_t io{};
    EXPECT_FALSE(FillSgIo(request.data(), c.inSize, c.outSize, sense, io));
  }
}

TEST(SgIoRequest, TransportErrorsWithAGoodStatusReadAsCheckCondition) {
  // A good SCSI status says nothing when the transport failed, so host status 1 with status 0
  // becomes 2, CHECK CONDITION. A status that already reports trouble is kept, as 0x18 shows.
  // Driver status 8 just says that sense data are present and does not turn a good status into a
  // failure.
  struct Case {
    const char* name;
    uint8_t status;
    uint16_t host, driver;
    uint8_t want;
  } cases[] = {
      {"good", 0x00, 0, 0, 0x00},
      {"check condition with sense", 0x02, 0, 0x08, 0x02},
      {"busy", 0x08, 0, 0, 0x08},
      {"good, sense of a recovered error", 0x00, 0, 0x08, 0x00},
      {"good, host: no connection", 0x00, 0x01, 0, 0x02},
      {"good, host: timed out", 0x00, 0x03, 0, 0x02},
      {"good, driver: timed out", 0x00, 0, 0x06, 0x02},
      {"reservation conflict, host error", 0x18, 0x07, 0, 0x18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sg_io_hdr_t io{};
    io.status = c.status;
    io.host_status = c.host;
    io.driver_status = c.driver;
    EXPECT_EQ(SgIoResultStatus(io), c.want);
  }
}

// ---- mounts ----

TEST(LinuxStorageMounts, LockIsRefusedWhileThisDiskIsMounted) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddPartition("sdb", "sdb1");
  m.AddPartition("sdb", "sdb2");
  // The name sdba begins with sdb, so a comparison of prefixes alone would let the mount of sdba1
  // block disk B:.
  m.AddUsbDisk("sdba", "1-4", "S2", "sg3");
  m.AddPartition("sdba", "sdba1");
  fs::create_directories(m.Dev() / "disk/by-label");
  // The link is relative to disk/by-label, so two steps up lead back to the sdb1 node. A mount
  // table may name a device by such a link, and it must still be known as part of this disk.
  fs::create_symlink("../../sdb1", m.Dev() / "disk/by-label/MY DISK");
  LinuxStorage storage(m.Options());
  Handle h = storage.OpenVolume("\\\\.\\B:");
  ASSERT_NE(h, kInvalidHandle);

  const std::string dev = m.Dev().string();
  // The mount table writes a blank as \040, so the device field has to be decoded before the link
  // with a blank in its name can be followed. A mount of the whole disk counts like one of a
  // partition, and neither a CRLF nor a missing last line end may hide an entry.
  struct Case {
    std::string mounts;
    bool locks;
  } cases[] = {
      {"", true},
      {"proc /proc proc rw 0 0\nsysfs /sys sysfs rw 0 0\n", true},
      {dev + "/sdb1 /media/a vfat rw 0 0\n", false},
      {"proc /proc proc rw 0 0\r\n" + dev + "/sdb2 /media/b vfat rw 0 0\r\n", false},
      {dev + "/sdb /media/whole vfat rw 0 0", false},
      {dev + "/sdba1 /media/other vfat rw 0 0\n", true},
      {dev + "/disk/by-label/MY\\040DISK /media/MY\\040DISK vfat rw 0 0\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mounts);
    // The table changes while the handle stays open, so LockVolume has to read it anew on each
    // call.
    m.WriteMounts(c.mounts);
    EXPECT_EQ(storage.LockVolume(h), c.locks);
  }
}

TEST(LinuxStorageMounts, DismountFailsWhenAMountCannotBeUndone) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddPartition("sdb", "sdb1");
  // A folder that is not a mount point: detaching it fails, with or without privileges.
  const fs::path notMounted = m.Root() / "not mounted";
  fs::create_directories(notMounted);
  LinuxStorage storage(m.Options());
  // Opened while the mount table is still without an entry for it, because in the default mode
  // OpenVolume refuses a mounted disk.
  Handle h = storage.OpenVolume("\\\\.\\B:");
  ASSERT_NE(h, kInvalidHandle);

  // The device belongs to B:, so the entry has to be acted on; the detaching fails, and that
  // failure must reach the caller.
  m.WriteMounts((m.Dev() / "sdb1").string() + " " + (m.Root() / "not\\040mounted").string() + " vfat rw 0 0\n");
  EXPECT_FALSE(storage.DismountVolume(h));
  // Once the entry is gone the same handle succeeds, so an earlier failure does not stick to it.
  m.WriteMounts("");
  EXPECT_TRUE(storage.DismountVolume(h));
}

TEST(LinuxStorageMounts, FreeBytesComeFromTheMountPointOfTheLettersDisk) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddPartition("sdb", "sdb1");
  m.AddUsbDisk("sdc", "1-4", "S2", "sg3");
  // Stands in for the volume: any folder the system answers statvfs for.
  const fs::path volume = m.Root() / "volume";
  fs::create_directories(volume);
  LinuxStorage storage(m.Options());
  ASSERT_EQ(storage.LogicalDrives() & 0x6u, 0x6u);  // B: and C:
  struct statvfs info {};
  ASSERT_EQ(::statvfs(volume.c_str(), &info), 0);
  // f_bavail counts the blocks open to ordinary users in units of f_frsize. One factor is widened
  // first, so that the product is formed in 64 bits.
  const uint64_t expected = uint64_t{info.f_bavail} * info.f_frsize;
  // Others write to the same file system meanwhile: near is what can be asked.
  constexpr uint64_t kNear = uint64_t{1} << 30;

  const std::string dev = m.Dev().string();
  // Nothing mounted gives no value, which is different from 0 bytes free. A mount point that does
  // not answer is passed over for the next one of the same disk, and the letter counts in either
  // case.
  struct Case {
    std::string mounts;
    char letter;
    bool found;
  } cases[] = {
      {dev + "/sdb1 " + volume.string() + " vfat rw 0 0\n", 'B', true},
      {dev + "/sdb1 " + volume.string() + " vfat rw 0 0\n", 'b', true},
      {dev + "/sdb1 " + volume.string() + " vfat rw 0 0\n", 'C', false},  // another disk's volume
      {"", 'B', false},
      {dev + "/sdb1 " + (m.Root() / "gone").string() + " vfat rw 0 0\n", 'B', false},
      {dev + "/sdb1 " + (m.Root() / "gone").string() + " vfat rw 0 0\n" + dev + "/sdb1 " + volume.string() +
           " vfat rw 0 0\n",
       'B', true},
      {dev + "/sdb1 " + volume.string() + " vfat rw 0 0\n", 'Q', false},  // no disk there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mounts + c.letter);
    m.WriteMounts(c.mounts);
    const std::optional<uint64_t> free = storage.FreeBytes(c.letter);
    ASSERT_EQ(free.has_value(), c.found);
    if (free) {
      // The counts are unsigned, so the smaller is taken from the larger; the other way round the
      // difference would wrap to a huge number.
      EXPECT_LT(*free > expected ? *free - expected : expected - *free, kNear);
    }
  }
}

// ---- access: permission, exclusive use, mounted disks ----

// Stands in for the kernel's open: refuses the nodes it is told to, opens the rest as files, and
// remembers every call.
struct NodeOpener {
  std::map<std::string, int> refusals;  // node path -> errno
  std::vector<std::pair<std::string, int>> calls;
  std::function<int(const std::string&, int)> Function() {
    // The lambda keeps a pointer to this opener, which must stay where it is for as long as the
    // storage may open nodes. In return, a change to refusals applies from the next open on,
    // without a new storage.
    return [this](const std::string& path, int flags) {
      calls.emplace_back(path, flags);
      if (auto it = refusals.find(path); it != refusals.end()) {
        // Fails the way open does, with -1 and the reason in errno, from which the storage builds
        // its message.
        errno = it->second;
        return -1;
      }
      // The flag is recorded above but left out here: without O_CREAT, O_EXCL has a defined
      // meaning for block devices, and the fake nodes are plain files.
      return ::open(path.c_str(), flags & ~O_EXCL);
    };
  }
};

TEST(LinuxStorageAccess, ARefusedDiskIsReportedWithItsNodeTheReasonAndTheRemedy) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddPartition("sdb", "sdb1");
  const std::string dev = m.Dev().string();
  const std::string where = "Disk B: (USB port 1-2.3): ";
  // The advice follows the error: EACCES and EPERM name the udev rule and the group, EBUSY speaks
  // of another program, and ENOENT gets the bare reason. The mounted case needs no refused node,
  // since the mount table alone blocks the open, and its \040 appears in the message as a blank.
  struct Case {
    const char* name;
    std::map<std::string, int> refusals;
    std::string mounts;
    std::string message;
  } cases[] = {
      {"no access to the sg node",
       {{dev + "/sg2", EACCES}},
       "",
       where + "cannot open " + dev +
           "/sg2: Permission denied. Install the udev rule 59-zql-usb-disks.rules and add this user to the group "
           "zqlprod, then log in again (station set-up in the README)"},
      {"not permitted",
       {{dev + "/sg2", EPERM}},
       "",
       where + "cannot open " + dev +
           "/sg2: Operation not permitted. Install the udev rule 59-zql-usb-disks.rules and add this user to the "
           "group zqlprod, then log in again (station set-up in the README)"},
      {"another program holds the sg node",
       {{dev + "/sg2", EBUSY}},
       "",
       where + dev + "/sg2 is in use by another program (Device or resource busy)"},
      {"another program holds the block node", {{dev + "/sdb", EBUSY}}, "",
       where + dev + "/sdb is held by another program (Device or resource busy)"},
      {"mounted by the operator", {}, dev + "/sdb1 /media/op\\040disk vfat rw 0 0\n",
       where + "sdb is mounted on /media/op disk; unmount it before the run"},
      {"sg node gone", {{dev + "/sg2", ENOENT}}, "", where + "cannot open " + dev + "/sg2: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opener, log and storage are new for each case, so no hold, reason or log line is carried
    // over from the one before.
    NodeOpener opener;
    opener.refusals = c.refusals;
    std::vector<std::string> log;
    LinuxStorageOptions options = m.Options();
    options.openNode = opener.Function();
    options.log = [&log](const std::string& line) { log.push_back(line); };
    m.WriteMounts(c.mounts);
    LinuxStorage storage(options);
    ASSERT_EQ(storage.LogicalDrives(), LetterBit('B'));
    EXPECT_EQ(storage.OpenVolume("\\\\.\\B:"), kInvalidHandle);
    EXPECT_EQ(storage.OpenFailure('B'), c.message);
    EXPECT_EQ(storage.OpenFailure('b'), c.message);
    // A failed open is logged once, in the same words that OpenFailure gives; asking for the
    // reason twice adds no line.
    EXPECT_EQ(log, std::vector<std::string>{c.message});
    // Every node is asked for exclusively.
    for (const auto& [path, flags] : opener.calls) EXPECT_NE(flags & O_EXCL, 0) << path;

    // Put right, the same letter opens and the reason is gone.
    opener.refusals.clear();
    m.WriteMounts("");
    Handle h = storage.OpenVolume("\\\\.\\B:");
    EXPECT_NE(h, kInvalidHandle);
    EXPECT_EQ(storage.OpenFailure('B'), "");
    storage.CloseHandle(h);
  }

  // With no sg node there is nothing to open and no errno, so the message names the missing driver
  // instead of a node. A letter that was not tried keeps an empty reason.
  m.AddUsbDisk("sdc", "1-4", "S2", "");
  LinuxStorage storage(m.Options());
  storage.LogicalDrives();
  EXPECT_EQ(storage.OpenVolume("\\\\.\\C:"), kInvalidHandle);
  EXPECT_EQ(storage.OpenFailure('C'),
            "Disk C: (USB port 1-4): sdc has no SCSI generic node; load the sg driver (modprobe sg)");
  EXPECT_EQ(storage.OpenFailure('D'), "");  // never tried
  EXPECT_EQ(storage.OpenFailure('A'), "");
}

TEST(LinuxStorageAccess, BothNodesAreHeldExclusivelyOnceWhileAnyHandleIsOpen) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  const std::string sg = (m.Dev() / "sg2").string();
  const std::string block = (m.Dev() / "sdb").string();
  NodeOpener opener;
  LinuxStorageOptions options = m.Options();
  options.openNode = opener.Function();
  LinuxStorage storage(options);

  Handle first = storage.OpenVolume("\\\\.\\B:");
  Handle second = storage.OpenVolume("\\\\.\\B:");  // the program's second handle shares the hold
  ASSERT_NE(first, kInvalidHandle);
  ASSERT_NE(second, kInvalidHandle);
  // Two handles but two calls in all: the first OpenVolume opens the sg node and then the block
  // node, and the second adds none.
  ASSERT_EQ(opener.calls.size(), 2u);
  EXPECT_EQ(opener.calls[0].first, sg);
  // The mask leaves just the access mode and the exclusive flag, so other flags may change freely.
  // The sg node is opened for writing too, while read-only access is enough to hold the block
  // node.
  EXPECT_EQ(opener.calls[0].second & (O_ACCMODE | O_EXCL), O_RDWR | O_EXCL);
  EXPECT_EQ(opener.calls[1].first, block);
  EXPECT_EQ(opener.calls[1].second & (O_ACCMODE | O_EXCL), O_RDONLY | O_EXCL);
  storage.CloseHandle(first);
  // This handle is not kept, so it stays open along with the second, and the disk is still held
  // when it is pulled below.
  EXPECT_NE(storage.OpenVolume("\\\\.\\B:"), kInvalidHandle);  // still held through the second
  EXPECT_EQ(opener.calls.size(), 2u);

  // Pulled and another put in between two looks, under the same node names, while a handle on
  // the first is still open: the new disk is opened anew.
  m.Unplug("sdb");
  // Letter, port and node names are the same as before and just the serial differs here. A hold
  // looked up by node name alone would hand out the disk that was pulled.
  m.AddUsbDisk("sdb", "1-2.3", "S2", "sg2");
  opener.calls.clear();
  EXPECT_NE(storage.OpenVolume("\\\\.\\B:"), kInvalidHandle);
  EXPECT_EQ(opener.calls.size(), 2u);

  // A user who may not open the block node runs on the sg node alone.
  m.AddUsbDisk("sdc", "1-4", "S3", "sg3");
  // Being denied access to the block node is tolerated, whereas EBUSY on it stops the open in the
  // test before: there it means that someone else has the disk.
  opener.refusals[(m.Dev() / "sdc").string()] = EACCES;
  EXPECT_NE(storage.OpenVolume("\\\\.\\C:"), kInvalidHandle);
  EXPECT_EQ(storage.OpenFailure('C'), "");
}

// The OEM tools run where the disk is mounted and other programs use it: the sg node is opened
// read-write and shared, the block node is left alone, and a mounted disk opens.
TEST(LinuxStorageAccess, OemModeOpensAMountedDiskWithoutHoldingIt) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.AddPartition("sdb", "sdb1");
  m.WriteMounts((m.Dev() / "sdb1").string() + " /media/user vfat rw 0 0\n");
  NodeOpener opener;
  LinuxStorageOptions options = m.Options();
  options.openNode = opener.Function();
  options.openMode = StorageOpenMode::Oem;
  LinuxStorage storage(options);
  Handle h = storage.OpenVolume("\\\\.\\B:");
  ASSERT_NE(h, kInvalidHandle);
  ASSERT_EQ(opener.calls.size(), 1u);
  EXPECT_EQ(opener.calls[0].first, (m.Dev() / "sg2").string());
  // O_EXCL is part of the mask, so being equal to plain O_RDWR proves that the node was opened
  // shared.
  EXPECT_EQ(opener.calls[0].second & (O_ACCMODE | O_EXCL), O_RDWR);
  // Closed before the refusal is set, so that the next open has to go to the node again and cannot
  // share an existing hold.
  storage.CloseHandle(h);

  // Without read-write access to the sg node it does not open, with the same remedy named.
  opener.refusals[(m.Dev() / "sg2").string()] = EACCES;
  EXPECT_EQ(storage.OpenVolume("\\\\.\\B:"), kInvalidHandle);
  EXPECT_NE(storage.OpenFailure('B').find("Permission denied"), std::string::npos);

  // The production mode, the default, still refuses the mounted disk.
  LinuxStorage production(m.Options());
  EXPECT_EQ(production.OpenVolume("\\\\.\\B:"), kInvalidHandle);
}

// A disk whose block node takes long to open (a slow stick: the kernel reads its capacity first)
// holds up only the opens of that disk, never another disk's.
TEST(LinuxStorageHandles, ADiskSlowToOpenHoldsUpOnlyItself) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-3", "S2", "sg3");
  std::mutex mu;
  std::condition_variable cv;
  bool slowEntered = false;
  bool release = false;
  LinuxStorageOptions options = m.Options();
  options.openNode = [&](const std::string& path, int flags) {
    // Just the block node of B: stands still here; its sg node and both nodes of C: open without
    // delay.
    if (path.ends_with("/sdb")) {
      std::unique_lock lock(mu);
      slowEntered = true;
      cv.notify_all();
      // The wait gives up the mutex while it sleeps, so the test thread can take it to see
      // slowEntered and later to set release.
      cv.wait(lock, [&] { return release; });
    }
    return ::open(path.c_str(), flags & ~O_EXCL);
  };
  LinuxStorage storage(options);
  auto slow = std::async(std::launch::async, [&] { return storage.OpenVolume("\\\\.\\B:"); });
  {
    std::unique_lock lock(mu);
    // C: is not tried until the open of B: is known to be inside openNode; otherwise C: might
    // finish first and prove nothing. The 20 seconds just bound a run that goes wrong.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return slowEntered; }));
  }
  auto other = std::async(std::launch::async, [&] { return storage.OpenVolume("\\\\.\\C:"); });
  // The outcome is kept and judged after the release below, so that both threads can finish even
  // if C: had to wait for B:.
  const bool otherDone = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(otherDone) << "the open of C: waited for the slow disk B:";
  const Handle c = other.get();
  const Handle b = slow.get();
  EXPECT_NE(c, kInvalidHandle);
  EXPECT_NE(b, kInvalidHandle);
  // A second open of the slow disk shares its hold, not refused as busy.
  const Handle again = storage.OpenVolume("\\\\.\\B:");
  EXPECT_NE(again, kInvalidHandle);
  for (Handle h : {b, c, again}) storage.CloseHandle(h);
}

TEST(LinuxStorageHandles, PhysicalDrivesFollowTheLetters) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2", "S1", "sg2");
  m.AddUsbDisk("sdc", "1-3", "S2", "sg3");
  m.AddAtaDisk("sda", "0", "sg0");
  std::vector<std::pair<std::string, int>> calls;
  LinuxStorageOptions options = m.Options();
  options.openNode = [&calls](const std::string& path, int flags) {
    calls.emplace_back(path, flags);
    return ::open(path.c_str(), flags & ~O_EXCL);
  };
  LinuxStorage storage(options);
  // Drive n is the nth letter after A, so 1 is B and 2 is C. Drive 3 would be D, where no disk is
  // plugged, and 26 lies past Z. The number must be written plainly, so 01 and a missing number
  // are refused. 4294967297 is 2^32 + 1 and would turn into drive 1 if it were cut to 32 bits.
  struct Case {
    const char* path;
    const char* node;  // nullptr: does not open
  } cases[] = {
      {"\\\\.\\PhysicalDrive0", nullptr},
      {"\\\\.\\PhysicalDrive1", "sg2"},
      {"\\\\.\\physicaldrive2", "sg3"},
      {"\\\\.\\PhysicalDrive3", nullptr},
      {"\\\\.\\PhysicalDrive26", nullptr},
      {"\\\\.\\PhysicalDrive01", nullptr},
      {"\\\\.\\PhysicalDrive", nullptr},
      {"\\\\.\\PhysicalDrive4294967297", nullptr},
  };
  EXPECT_EQ(storage.PhysicalDriveLetter(1), 'B');
  // The letter follows from the number alone: 25 gives Z although no such disk is there. Drive 0,
  // which would be A, gives 0 for no letter.
  EXPECT_EQ(storage.PhysicalDriveLetter(25), 'Z');
  EXPECT_EQ(storage.PhysicalDriveLetter(0), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    calls.clear();
    Handle h = storage.OpenVolume(c.path);
    EXPECT_EQ(h != kInvalidHandle, c.node != nullptr);
    if (c.node) {
      ASSERT_FALSE(calls.empty());
      // The sg node is opened before the block node, so the first call tells which disk was
      // chosen.
      EXPECT_EQ(calls[0].first, (m.Dev() / c.node).string());
      storage.CloseHandle(h);
    } else {
      EXPECT_TRUE(calls.empty()) << "the system disk's nodes are never opened";
    }
  }
}

// ---- what comes back from SG_IO ----

// A read whose length is an allocation length may answer short with all it has: a good status,
// the bytes that came in the length field and the rest of the data area cleared. Any other
// command that moved less than asked stays short.
TEST(SgIoResult, AShortReplyIsWholeWhereTheLengthIsAnAllocationLength) {
  // resid is the part that did not come: INQUIRY asks for 96, lacks 60 and so gives 36. A short
  // reply counts as whole if the opcode takes an allocation length, the data go in and the status
  // is good. READ(10), READ CAPACITY and the vendor read have a fixed amount to deliver, so they
  // get kStatusShortTransfer.
  struct Case {
    const char* name;
    uint8_t opcode;
    uint8_t dataIn;
    uint32_t asked;
    int resid;
    uint8_t status;
    uint8_t wantStatus;
  } cases[] = {
      {"MODE SENSE(6) 8 gives 4", 0x1A, 1, 8, 4, 0x00, 0x00},
      {"INQUIRY 96 gives 36", 0x12, 1, 96, 60, 0x00, 0x00},
      {"REQUEST SENSE 18 gives 8", 0x03, 1, 18, 10, 0x00, 0x00},
      {"MODE SENSE(10) 12 gives 8", 0x5A, 1, 12, 4, 0x00, 0x00},
      {"INQUIRY that failed keeps its status", 0x12, 1, 96, 96, 0x02, 0x02},
      {"READ(10) short", 0x28, 1, 512, 12, 0x00, spt::kStatusShortTransfer},
      {"READ CAPACITY short", 0x25, 1, 16, 8, 0x00, spt::kStatusShortTransfer},
      {"vendor read short", 0xFF, 1, 528, 16, 0x00, spt::kStatusShortTransfer},
      {"data out never answers short", 0x12, 0, 8, 4, 0x00, spt::kStatusShortTransfer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t size = 48 + c.asked;
    auto request = Request({.dataIn = c.dataIn, .transferLength = c.asked}, size);
    request[spt::kCdb] = c.opcode;
    // 0xEE differs from the 0x5A sent by the device and from a cleared 0x00, so the counts below
    // can tell untouched, received and cleared bytes apart.
    std::fill(request.begin() + 48, request.end(), uint8_t{0xEE});  // what the buffer held before
    std::array<uint8_t, kSgSenseSize> sense{};
    sg_io_hdr_t io{};
    // Declares just the header for the side without data, so each direction has exactly the room
    // it needs: an INQUIRY of 96 is 44 bytes in and 48 + 96 = 144 out.
    ASSERT_TRUE(FillSgIo(request.data(), c.dataIn ? 44 : size, c.dataIn ? size : 44, sense, io));
    const uint32_t moved = c.asked - static_cast<uint32_t>(c.resid);
    std::fill_n(request.begin() + 48, moved, uint8_t{0x5A});  // what the device sent
    io.status = c.status;
    io.resid = c.resid;
    ApplySgIoResult(io, sense, request.data(), c.dataIn ? size : 44);
    EXPECT_EQ(request[spt::kScsiStatus], c.wantStatus);
    EXPECT_EQ(zql::GetLe32(&request[spt::kTransferLength]), moved);
    if (c.wantStatus == 0x00) {
      EXPECT_EQ(std::count(request.begin() + 48, request.begin() + 48 + moved, 0x5A), moved);
      EXPECT_EQ(std::count(request.begin() + 48 + moved, request.end(), 0x00), c.resid)
          << "the bytes that did not come read zero";
    }
  }
}

TEST(SgIoResult, ShortTransfersFailAndSenseGoesWhereTheHeaderAsks) {
  // Fixed-format sense: key 5 in byte 2 is ILLEGAL REQUEST, and 0x20 in byte 12 is an invalid
  // command code. Byte 7 says that 10 bytes follow the first 8, which makes 18.
  const std::array<uint8_t, 18> senseData = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0};
  // The length becomes what was asked less the residue, 512 - 12 = 500, and stops at 0 when the
  // residue is larger. The sense written is the smaller of what was asked and given. Sense at 560
  // ends at 578, inside the 580 bytes written back, while 570 + 18 = 588 does not fit. An offset
  // of 20 would overwrite the header, so no sense is copied there either.
  struct Case {
    const char* name;
    uint8_t status;
    int resid;
    uint8_t senseAsked;
    uint32_t senseOffset;
    uint8_t senseWritten;
    uint8_t wantStatus;
    uint32_t wantLength;
    uint8_t wantSenseLength;
  } cases[] = {
      {"full read", 0x00, 0, 0, 0, 0, 0x00, 512, 0},
      {"short read", 0x00, 12, 0, 0, 0, spt::kStatusShortTransfer, 500, 0},
      {"nothing read", 0x00, 512, 0, 0, 0, spt::kStatusShortTransfer, 0, 0},
      {"residue beyond the length", 0x00, 4096, 0, 0, 0, spt::kStatusShortTransfer, 0, 0},
      {"short and failed keeps its status", 0x02, 512, 0, 0, 18, 0x02, 0, 0},
      {"sense asked for and given", 0x02, 0, 18, 560, 18, 0x02, 512, 18},
      {"more sense asked for than given", 0x02, 0, 32, 560, 18, 0x02, 512, 18},
      {"less sense asked for than given", 0x02, 0, 8, 560, 18, 0x02, 512, 8},
      {"sense room past the bytes written back", 0x02, 0, 18, 570, 18, 0x02, 512, 0},
      {"sense room inside the header", 0x02, 0, 18, 20, 18, 0x02, 512, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer has 600 bytes although 580 are declared, so sense wrongly placed at 570 would
    // still land in the test's own memory, and the sense length shows the mistake.
    auto request = Request({.dataIn = 1, .transferLength = 512}, 600);
    request[spt::kSenseLength] = c.senseAsked;
    zql::PutLe32(&request[spt::kSenseOffset], c.senseOffset);
    std::array<uint8_t, kSgSenseSize> sense{};
    std::copy(senseData.begin(), senseData.end(), sense.begin());
    sg_io_hdr_t io{};
    ASSERT_TRUE(FillSgIo(request.data(), 44, 580, sense, io));
    io.status = c.status;
    io.resid = c.resid;
    io.sb_len_wr = c.senseWritten;
    ApplySgIoResult(io, sense, request.data(), 580);
    EXPECT_EQ(request[spt::kScsiStatus], c.wantStatus);
    EXPECT_EQ(zql::GetLe32(&request[spt::kTransferLength]), c.wantLength);
    EXPECT_EQ(request[spt::kSenseLength], c.wantSenseLength);
    for (size_t i = 0; i < c.wantSenseLength; ++i) EXPECT_EQ(request[c.senseOffset + i], senseData[i]) << i;
  }
}

// A device behind a stand-in for SG_IO: what it answers to each command, and what it was sent.
struct FakeDevice {
  std::vector<uint8_t> sent;  // opcodes
  // By default the header stays as the storage filled it, which counts as a good status and a full
  // transfer.
  std::function<void(sg_io_hdr_t&)> answer = [](sg_io_hdr_t&) {};
  std::function<int(int, sg_io_hdr_t&)> Function() {
    return [this](int, sg_io_hdr_t& io) {
      // Noted before the answer is made. A request that the storage answers by itself leaves no
      // trace here, which is how the tests below tell the two apart.
      sent.push_back(io.cmdp[0]);
      answer(io);
      // 0 means that the SG_IO call itself worked; a command the device rejects shows in io.status
      // instead.
      return 0;
    };
  }
};

TEST(LinuxStorageSgIo, TheSenseTheKernelFetchedAnswersTheNextRequestSense) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  FakeDevice device;
  LinuxStorageOptions options = m.Options();
  options.sgIo = device.Function();
  LinuxStorage storage(options);
  Handle h = storage.OpenVolume("\\\\.\\B:");
  ASSERT_NE(h, kInvalidHandle);
  const std::array<uint8_t, 18> illegalRequest = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0};

  // A vendor command the device does not know: CHECK CONDITION, and the kernel's own REQUEST
  // SENSE has cleared the device's sense.
  device.answer = [&](sg_io_hdr_t& io) {
    // Status 2 is CHECK CONDITION and driver status 8 says that sense is present. The sense bytes
    // and their length follow, as sg delivers them with a failed command.
    io.status = 0x02;
    io.driver_status = 0x08;
    std::copy(illegalRequest.begin(), illegalRequest.end(), io.sbp);
    io.sb_len_wr = illegalRequest.size();
  };
  auto vendor = Request({}, 48);
  ASSERT_TRUE(storage.ScsiPassThrough(h, vendor.data(), 44, 44));
  EXPECT_EQ(vendor[spt::kScsiStatus], 0x02);

  // The device would now say "no sense": the caller's REQUEST SENSE reads what the kernel got.
  device.answer = [](sg_io_hdr_t& io) { std::fill_n(static_cast<uint8_t*>(io.dxferp), io.dxfer_len, uint8_t{0x70}); };
  // Sends a REQUEST SENSE for 18 bytes: the data start at 48, so 66 bytes come back, and byte 4 of
  // the command repeats the 18 as its allocation length. The buffer is returned so that the caller
  // can look at the answer.
  auto requestSense = [&] {
    auto r = Request({.cdbLength = 12, .dataIn = 1, .transferLength = 18}, 66);
    r[spt::kCdb] = 0x03;
    r[spt::kCdb + 4] = 18;
    EXPECT_TRUE(storage.ScsiPassThrough(h, r.data(), 44, 66));
    return r;
  };
  auto first = requestSense();
  EXPECT_EQ(first[spt::kScsiStatus], 0x00);
  EXPECT_TRUE(std::equal(illegalRequest.begin(), illegalRequest.end(), first.begin() + 48));
  // Just the vendor opcode has reached the device so far; this REQUEST SENSE was answered from the
  // sense kept by the storage.
  EXPECT_EQ(device.sent, std::vector<uint8_t>{0xFF});
  // Given once: the next REQUEST SENSE goes to the device.
  requestSense();
  EXPECT_EQ(device.sent, (std::vector<uint8_t>{0xFF, 0x03}));

  // A command that ends well leaves no sense behind.
  device.answer = [&](sg_io_hdr_t& io) {
    io.status = 0x02;
    std::copy(illegalRequest.begin(), illegalRequest.end(), io.sbp);
    io.sb_len_wr = illegalRequest.size();
  };
  ASSERT_TRUE(storage.ScsiPassThrough(h, vendor.data(), 44, 44));
  device.answer = [](sg_io_hdr_t&) {};
  // The good command in between must drop the sense kept from the failed one. Otherwise the
  // REQUEST SENSE below would be answered from it, and the last 0x03 would be missing from the
  // list.
  ASSERT_TRUE(storage.ScsiPassThrough(h, vendor.data(), 44, 44));
  requestSense();
  EXPECT_EQ(device.sent, (std::vector<uint8_t>{0xFF, 0x03, 0xFF, 0xFF, 0x03}));

  // A read that comes back short fails with its own status.
  device.answer = [](sg_io_hdr_t& io) { io.resid = 100; };
  auto read = Request({.dataIn = 1, .transferLength = 512}, 560);
  // The call returns true because the command was delivered; that it fell short is told by the
  // status field.
  ASSERT_TRUE(storage.ScsiPassThrough(h, read.data(), 44, 560));
  EXPECT_EQ(read[spt::kScsiStatus], spt::kStatusShortTransfer);
  // 512 asked less the 100 that did not come.
  EXPECT_EQ(zql::GetLe32(&read[spt::kTransferLength]), 412u);
}

TEST(LinuxStorageSgIo, ATransferAboveTheDiskLimitIsRefusedBeforeItIsSent) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  // The limit is in units of 1024 bytes, so 32 allows 32768 bytes.
  m.SetTransferLimitKb("sdb", "32");
  m.AddUsbDisk("sdc", "1-4", "S2", "sg3");  // says nothing of its limit
  FakeDevice device;
  std::vector<std::string> log;
  LinuxStorageOptions options = m.Options();
  options.sgIo = device.Function();
  options.log = [&log](const std::string& line) { log.push_back(line); };
  LinuxStorage storage(options);
  Handle b = storage.OpenVolume("\\\\.\\B:");
  Handle c = storage.OpenVolume("\\\\.\\C:");
  ASSERT_NE(b, kInvalidHandle);
  ASSERT_NE(c, kInvalidHandle);
  // Exactly 32768 bytes still go out and one more does not, and the limit holds for writes as for
  // reads. C: states no limit, so its 65536 bytes are sent unchecked.
  struct Case {
    Handle handle;
    uint8_t dataIn;
    uint32_t length;
    bool sent;
  } cases[] = {
      {b, 1, 32768, true}, {b, 1, 32769, false}, {b, 0, 65536, false}, {c, 1, 65536, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.length);
    device.sent.clear();
    log.clear();
    auto request = Request({.dataIn = k.dataIn, .transferLength = k.length}, 48 + k.length);
    request[spt::kCdb] = 0x28;  // with no block count it cannot be cut into pieces
    const uint32_t size = 48 + k.length;
    EXPECT_EQ(storage.ScsiPassThrough(k.handle, request.data(), k.dataIn ? 44 : size, k.dataIn ? size : 44), k.sent);
    EXPECT_EQ(device.sent.size(), k.sent ? 1u : 0u);
    if (k.sent) {
      EXPECT_TRUE(log.empty());
    } else {
      // The line gives the opcode in hexadecimal, as 28 for 0x28, and the limit in bytes, although
      // the setting it names counts in kilobytes.
      EXPECT_EQ(log, std::vector<std::string>{"sdb: command 28 not sent: its transfer of " + std::to_string(k.length) +
                                              " bytes is above the disk's limit of 32768 bytes (max_hw_sectors_kb)"});
    }
  }
}

// A READ(10) or WRITE(10) above the disk's limit goes out as commands of whole blocks within
// it, over consecutive addresses, each piece's data where it belongs in the caller's area; the
// first piece that fails ends the transfer with its status and the bytes moved before it.
TEST(LinuxStorageSgIo, ABlockTransferAboveTheDiskLimitGoesOutInPieces) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  m.SetTransferLimitKb("sdb", "32");
  struct Piece {
    uint32_t address;
    uint16_t blocks;
    uint32_t length;
  };
  std::vector<Piece> pieces;
  int failPiece = -1;
  LinuxStorageOptions options = m.Options();
  options.sgIo = [&](int, sg_io_hdr_t& io) {
    // Reads the request back from the command block itself: the address is in bytes 2 to 5 and the
    // block count in bytes 7 and 8, both big-endian. The data length comes from the sg header, so
    // a piece whose count and length disagree is noticed.
    pieces.push_back({zql::GetBe32(io.cmdp + 2), zql::GetBe16(io.cmdp + 7), io.dxfer_len});
    auto* data = static_cast<uint8_t*>(io.dxferp);
    if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
      // Each block reads as the low byte of its address.
      for (uint32_t i = 0; i < io.dxfer_len; ++i) data[i] = static_cast<uint8_t>(zql::GetBe32(io.cmdp + 2) + i / 512);
    }
    // The piece has just been added, so its index is the size less one. With failPiece at -1 no
    // index matches and every piece succeeds.
    if (static_cast<int>(pieces.size()) - 1 == failPiece) {
      io.status = 0x02;
      // A residue of the full length says that nothing of this piece was moved, so just the pieces
      // before it count.
      io.resid = static_cast<int>(io.dxfer_len);
    }
    return 0;
  };
  LinuxStorage storage(options);
  Handle h = storage.OpenVolume("\\\\.\\B:");
  ASSERT_NE(h, kInvalidHandle);
  // 32768 bytes hold 64 blocks of 512. A read of 100 blocks from address 100 becomes 64 blocks
  // there and 36 at 164, and 36 * 512 = 18432 brings the sum to 51200. If the second piece of 128
  // blocks fails, the 32768 bytes of the first remain; if the first of 192 fails, nothing has
  // moved and no other piece follows.
  struct Case {
    const char* name;
    uint8_t opcode;
    uint16_t blocks;
    int failPiece;
    std::vector<Piece> want;
    uint8_t wantStatus;
    uint32_t wantMoved;
  } cases[] = {
      {"read of 128 blocks", 0x28, 128, -1, {{100, 64, 32768}, {164, 64, 32768}}, 0x00, 65536},
      {"read of 100 blocks", 0x28, 100, -1, {{100, 64, 32768}, {164, 36, 18432}}, 0x00, 51200},
      {"write of 128 blocks", 0x2A, 128, -1, {{100, 64, 32768}, {164, 64, 32768}}, 0x00, 65536},
      {"read of 64 blocks goes whole", 0x28, 64, -1, {{100, 64, 32768}}, 0x00, 32768},
      {"second piece fails", 0x28, 128, 1, {{100, 64, 32768}, {164, 64, 32768}}, 0x02, 32768},
      {"first piece fails, the rest not sent", 0x28, 192, 0, {{100, 64, 32768}}, 0x02, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pieces.clear();
    failPiece = c.failPiece;
    const bool in = c.opcode == 0x28;
    const uint32_t length = uint32_t{c.blocks} * 512;
    const uint32_t size = 48 + length;
    auto request = Request({.cdbLength = 10, .dataIn = uint8_t{in}, .transferLength = length}, size);
    request[spt::kCdb] = c.opcode;
    zql::PutBe32(&request[spt::kCdb + 2], 100);
    zql::PutBe16(&request[spt::kCdb + 7], c.blocks);
    ASSERT_TRUE(storage.ScsiPassThrough(h, request.data(), in ? 44 : size, in ? size : 44));
    ASSERT_EQ(pieces.size(), c.want.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].address, c.want[i].address) << i;
      EXPECT_EQ(pieces[i].blocks, c.want[i].blocks) << i;
      EXPECT_EQ(pieces[i].length, c.want[i].length) << i;
    }
    EXPECT_EQ(request[spt::kScsiStatus], c.wantStatus);
    EXPECT_EQ(zql::GetLe32(&request[spt::kTransferLength]), c.wantMoved);
    if (in && c.wantStatus == 0x00) {
      for (uint32_t block = 0; block < c.blocks; ++block) {
        // Block 64 of the caller's area must read 164, the first address of the second piece. A
        // piece whose data were put at the wrong offset would show a different value.
        ASSERT_EQ(request[48 + block * 512], static_cast<uint8_t>(100 + block)) << "block " << block;
      }
    }
  }
}

// A signal that cuts SG_IO short: a command that does the same when sent again goes out again; a
// vendor command (it may have run) is not sent twice and the request fails without the disk
// being taken for gone.
TEST(LinuxStorageSgIo, AnInterruptedCommandIsSentAgainOnlyWhenThatIsHarmless) {
  FakeMachine m;
  m.AddUsbDisk("sdb", "1-2.3", "S1", "sg2");
  int interruptions = 0;
  std::vector<uint8_t> sent;
  std::vector<std::string> log;
  LinuxStorageOptions options = m.Options();
  options.log = [&log](const std::string& line) { log.push_back(line); };
  options.sgIo = [&](int, sg_io_hdr_t& io) {
    sent.push_back(io.cmdp[0]);
    // Counts down, so the first calls of a case are interrupted and the later ones go through.
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    return 0;
  };
  LinuxStorage storage(options);
  Handle h = storage.OpenVolume("\\\\.\\B:");
  ASSERT_NE(h, kInvalidHandle);
  // A command that may be repeated goes out once more for each interruption: one gives 2 sends and
  // two give 3. With 100 interruptions the storage gives up after 5 sends, so the retries are
  // bounded. REQUEST SENSE is not repeated, since the first run may already have cleared the sense
  // it was to fetch.
  struct Case {
    const char* name;
    uint8_t opcode;
    int interruptions;
    bool delivered;
    size_t sends;
    bool logged;
  } cases[] = {
      {"INQUIRY once", 0x12, 1, true, 2, false},
      {"READ(10) twice", 0x28, 2, true, 3, false},
      {"READ(10) without end", 0x28, 100, false, 5, true},
      {"vendor command", 0xFF, 1, false, 1, true},
      {"REQUEST SENSE", 0x03, 1, false, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    log.clear();
    interruptions = c.interruptions;
    auto request = Request({.dataIn = 1, .transferLength = 512}, 560);
    request[spt::kCdb] = c.opcode;
    // One block, in keeping with the 512 bytes asked for, so that READ(10) is a well-formed
    // command.
    zql::PutBe16(&request[spt::kCdb + 7], 1);
    // The same handle serves all cases, so a failure that made the storage drop the disk would
    // show in the cases after it.
    EXPECT_EQ(storage.ScsiPassThrough(h, request.data(), 44, 560), c.delivered);
    EXPECT_EQ(sent.size(), c.sends);
    EXPECT_EQ(!log.empty(), c.logged);
  }
}

}  // namespace

// ---- volume information ----

TEST(LinuxStorageVolumes, TheLettersVolumeComesFromTheBootSectorOnItsDisk) {
  using zql::platform::fakes::DiskWithVolume;
  using zql::platform::fakes::VolumeKind;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::optional<uint32_t> serial;
    std::string fileSystem;
  };
  // Cases 4 and 6 are altered below by their index, so a case added before them shifts which
  // images are changed.
  std::vector<Case> cases = {
      {"FAT at sector 32", DiskWithVolume(32, VolumeKind::Fat, 0x1234ABCD), 0x1234ABCD, "FAT"},
      {"FAT32 at sector 2048", DiskWithVolume(2048, VolumeKind::Fat32, 0x0BADF00D), 0x0BADF00D, "FAT32"},
      {"NTFS at sector 300", DiskWithVolume(300, VolumeKind::Ntfs, 0x600DCAFE), 0x600DCAFE, "NTFS"},
      {"no table: a volume at sector 0", DiskWithVolume(0, VolumeKind::Fat, 0x00C0FFEE), 0x00C0FFEE, "FAT"},
      {"a table naming an unsigned sector", DiskWithVolume(32, VolumeKind::Fat, 1), std::nullopt, ""},
      {"an empty disk", std::vector<uint8_t>(4096, 0), std::nullopt, ""},
      {"a disk shorter than its table says", {}, std::nullopt, ""},
  };
  // Clears the last byte of the boot sector at sector 32, the second half of its 55 AA signature.
  // The table still points there, but the sector is no longer taken for a volume.
  cases[4].image[32 * 512 + 511] = 0;
  cases[6].image = DiskWithVolume(2048, VolumeKind::Fat, 7);
  // Leaves 100 of the 512 bytes of the boot sector at sector 2048, so the table names a sector
  // that cannot be read whole.
  cases[6].image.resize(2048 * 512 + 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMachine m;
    m.AddUsbDisk("sdb", "1-2", "", "sg2");
    {
      // The stream is a temporary that ends with this statement, so the image is fully written
      // before the storage reads the node.
      std::ofstream(m.Dev() / "sdb", std::ios::binary)
          .write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
    }
    LinuxStorage storage(m.Options());
    ASSERT_EQ(storage.GetDriveType('B'), DriveType::Removable);
    const auto info = storage.GetVolumeInformation('B');
    // Where no volume is found there is no value at all, not an entry with serial 0 and an empty
    // name.
    ASSERT_EQ(info.has_value(), c.serial.has_value());
    if (info) {
      EXPECT_EQ(info->serial, *c.serial);
      EXPECT_EQ(info->fileSystem, c.fileSystem);
    }
    EXPECT_FALSE(storage.GetVolumeInformation('C').has_value()) << "a letter without a disk";
  }
}
