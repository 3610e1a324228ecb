#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ZqlHlpDr/flash_codes.h"
#include "ZqlHlpDr/helper_core.h"
#include "platform/bytes.h"
#include "platform/storage.h"

namespace zql::hlpdr {
namespace {

namespace spt = platform::spt;

// A disk of the older family as the kernel commands meet it: a flash code, a CIS page address,
// a busy flag that clears after some reads, and one 32-page CIS block. Every command is recorded.
struct FakeDisk {
  uint8_t flashCode = 0x75;  // 32 pages per block
  uint32_t cisPage = 64;
  uint32_t busyReads = 0;    // reads of the busy flag that still answer busy; UINT32_MAX: always
  std::vector<uint8_t> cis = std::vector<uint8_t>(kCisBlockSize, 0x11);
  // Data-in commands answer this many bytes less than asked (the device's transfer length says so).
  uint32_t shortBy = 0;
  std::vector<std::vector<uint8_t>> cdbs;
  std::vector<uint8_t> written;
  uint32_t erasedPage = UINT32_MAX;

  FakeDisk() { PutLe32(cis.data(), 0x43425355); }

  uint32_t Count(uint8_t op, int second = -1) const {
    uint32_t n = 0;
    for (const auto& c : cdbs) n += c[0] == op && (second < 0 || c[1] == second);
    return n;
  }

  uint32_t Run(uint8_t* b, uint32_t inSize, uint32_t outSize) {
    const uint8_t* cdb = b + spt::kCdb;
    cdbs.emplace_back(cdb, cdb + b[spt::kCdbLength]);
    const uint32_t length = GetLe32(b + spt::kTransferLength);
    const uint32_t offset = GetLe32(b + spt::kDataOffset);
    const bool in = b[spt::kDataIn] == 1;
    if (length != 0) {
      EXPECT_LE(uint64_t{offset} + length, in ? outSize : inSize);
    }
    uint8_t* data = b + offset;
    std::vector<uint8_t> answer;
    switch (cdb[0]) {
      case 0xF7: answer = {flashCode}; break;
      case 0xC3: answer.resize(4); PutLe32(answer.data(), cisPage); break;
      case 0xFF:
        answer = {static_cast<uint8_t>(busyReads == 0 ? 0 : 1)};
        if (busyReads != 0 && busyReads != UINT32_MAX) --busyReads;
        break;
      case 0x28: answer.assign(kSectorSize, 0x28); break;
      case 0xFA: answer = cis; break;
      case 0xF2: erasedPage = GetLe32(cdb + 2); break;
      case 0xF6: written.assign(data, data + length); break;
      default: break;
    }
    b[spt::kScsiStatus] = 0;
    if (in) {
      const uint32_t moved = std::min<uint32_t>(length > shortBy ? length - shortBy : 0,
                                                static_cast<uint32_t>(answer.size()));
      std::copy_n(answer.begin(), moved, data);
      if (moved < length) {
        PutLe32(b + spt::kTransferLength, moved);
        b[spt::kScsiStatus] = spt::kStatusShortTransfer;
      }
    }
    return status::kSuccess;
  }
};

class FakeTarget : public RelayTarget {
 public:
  explicit FakeTarget(FakeDisk* disk) : disk_(disk) {}
  uint32_t PassThrough(uint8_t* buffer, uint32_t inSize, uint32_t outSize) override {
    return disk_->Run(buffer, inSize, outSize);
  }

 private:
  FakeDisk* disk_;
};

// Names opened, in order; a name with a disk opens it, any other is not found.
class FakeTargets : public TargetService {
 public:
  std::unique_ptr<RelayTarget> Open(std::string_view name, uint32_t* status) override {
    opened.emplace_back(name);
    auto it = disks.find(std::string(name));
    if (it == disks.end()) {
      *status = status::kObjectNameNotFound;
      return nullptr;
    }
    *status = status::kSuccess;
    return std::make_unique<FakeTarget>(&it->second);
  }
  std::map<std::string, FakeDisk> disks;
  std::vector<std::string> opened;
};

class FakeSectors : public SectorService {
 public:
  uint32_t ReadFirstSector(std::string_view name, std::span<uint8_t> sector) override {
    asked = std::string(name);
    std::fill(sector.begin(), sector.end(), 0xB5);
    return status::kSuccess;
  }
  std::string asked;
};

class FakeCmos : public CmosService {
 public:
  bool Read(uint8_t index, uint8_t* value) override {
    auto it = bytes.find(index);
    if (it == bytes.end()) return false;
    *value = it->second;
    return true;
  }
  std::map<uint8_t, uint8_t> bytes;
};

PasswordBytes TestNoPassword() {
  PasswordBytes p;
  p.fill(0xFF);
  return p;
}

struct Fixture {
  explicit Fixture(HelperVersion version = HelperVersion::V103)
      : targets(std::make_shared<FakeTargets>()),
        sectors(std::make_shared<FakeSectors>()),
        cmos(std::make_shared<FakeCmos>()),
        core(version, {targets, sectors, cmos}, TestNoPassword()) {}
  std::shared_ptr<FakeTargets> targets;
  std::shared_ptr<FakeSectors> sectors;
  std::shared_ptr<FakeCmos> cmos;
  HelperCore core;
};

// A relayed request as the device library builds it: header, then data at 48.
std::vector<uint8_t> RelayRequest(uint8_t index, uint8_t op, uint32_t length, bool dataIn) {
  std::vector<uint8_t> r(48 + length, 0);
  PutLe16(&r[spt::kLength], 44);
  r[spt::kLun] = index;
  r[spt::kCdbLength] = 12;
  r[spt::kDataIn] = dataIn ? 1 : 0;
  PutLe32(&r[spt::kTransferLength], length);
  PutLe32(&r[spt::kTimeOut], 2);
  PutLe32(&r[spt::kDataOffset], 48);
  r[spt::kCdb] = op;
  return r;
}

std::vector<uint8_t> KernelInput(uint8_t index, uint8_t passwordByte) {
  std::vector<uint8_t> in(kPasswordRewriteInputSize, passwordByte);
  in[0] = index;
  return in;
}

TEST(helper_core_Dispatch, EveryCodeChecksItsBuffers) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t inSize, outSize;
    uint32_t want;
  } cases[] = {
      {"banner, output one short", code::kBanner, 0, 38, status::kBufferTooSmall},
      {"banner, output enough", code::kBanner, 0, 39, status::kSuccess},
      {"boot sector, output one short", code::kReadBootSector, 0, 511, status::kBufferTooSmall},
      {"boot sector, output enough", code::kReadBootSector, 0, 512, status::kSuccess},
      {"memory sizes, output one short", code::kMemorySizes, 0, 7, status::kBufferTooSmall},
      {"memory sizes, output enough", code::kMemorySizes, 0, 8, status::kSuccess},
      {"relay, input one short of a header", code::kRelay, 43, 44, status::kInvalidParameter},
      {"relay, output one short of a header", code::kRelay, 44, 43, status::kBufferTooSmall},
      {"password, input without the last password byte", code::kPasswordRewrite, 20, 0, status::kInvalidParameter},
      {"CIS re-read, no input", code::kCisReread, 0, kCisBlockSize, status::kInvalidParameter},
      {"CIS re-read, output one short", code::kCisReread, 1, kCisBlockSize - 1, status::kBufferTooSmall},
      {"version, output one short", code::kVersion, 0, 1, status::kBufferTooSmall},
      {"version, output enough", code::kVersion, 0, 2, status::kSuccess},
      {"a code past the last", 0x22E01C, 0, 64, status::kInvalidDeviceRequest},
      {"another device type", 0x2DE000, 0, 64, status::kInvalidDeviceRequest},
      {"another method of a known function", code::kVersion | 1, 0, 64, status::kInvalidDeviceRequest},
  };
  Fixture f;
  f.cmos->bytes = {{0x15, 0x80}, {0x16, 0x02}, {0x17, 0x00}, {0x18, 0x3C}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> in(c.inSize, 0);
    if (c.code == code::kRelay && c.inSize >= 2) PutLe16(in.data(), 44);
    std::vector<uint8_t> out(c.outSize, 0xEE);
    const DispatchResult r = f.core.Dispatch(c.code, in, out);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.information, c.want == status::kSuccess ? c.outSize : 0u);
    if (c.want != status::kSuccess) {
      EXPECT_EQ(out, std::vector<uint8_t>(c.outSize, 0xEE)) << "a refused request writes nothing back";
    }
  }
  EXPECT_TRUE(f.targets->opened.empty()) << "no refused request opens a target";
}

TEST(helper_core_Dispatch, BannerVersionSectorAndMemorySizes) {
  for (HelperVersion v : {HelperVersion::V101, HelperVersion::V102, HelperVersion::V103}) {
    Fixture f(v);
    std::vector<uint8_t> out(2);
    ASSERT_EQ(f.core.Dispatch(code::kVersion, {}, out).status, status::kSuccess);
    EXPECT_EQ(GetLe16(out.data()), static_cast<uint16_t>(v));
  }
  Fixture f;
  std::vector<uint8_t> banner(48, 0xEE);
  ASSERT_EQ(f.core.Dispatch(code::kBanner, {}, banner).information, 48u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(banner.data())), "This is ZqlHlpDr from NT Kernel mode!\n");
  EXPECT_EQ(banner[38], 0);

  std::vector<uint8_t> sector(600, 0xEE);
  ASSERT_EQ(f.core.Dispatch(code::kReadBootSector, {}, sector).status, status::kSuccess);
  EXPECT_EQ(f.sectors->asked, "\\DosDevices\\PhysicalDrive0");
  EXPECT_EQ(sector[511], 0xB5);
  EXPECT_EQ(sector[512], 0) << "past the sector the system buffer is zero";

  std::vector<uint8_t> sizes(8);
  EXPECT_EQ(f.core.Dispatch(code::kMemorySizes, {}, sizes).status, status::kUnsuccessful) << "no CMOS";
  f.cmos->bytes = {{0x15, 0x80}, {0x16, 0x02}, {0x17, 0x00}, {0x18, 0x3C}};
  ASSERT_EQ(f.core.Dispatch(code::kMemorySizes, {}, sizes).status, status::kSuccess);
  EXPECT_EQ(GetLe32(sizes.data()), 640u);
  EXPECT_EQ(GetLe32(sizes.data() + 4), 0x3C00u);

  HelperCore bare(HelperVersion::V103, {}, TestNoPassword());
  EXPECT_NE(bare.Dispatch(code::kReadBootSector, {}, sector).status, status::kSuccess);
  EXPECT_NE(bare.Dispatch(code::kMemorySizes, {}, sizes).status, status::kSuccess);
}

TEST(helper_core_Relay, EachVersionsTargetTable) {
  struct Case {
    HelperVersion version;
    uint8_t index;
    const char* target;  // nullptr: refused without opening anything
  } cases[] = {
      {HelperVersion::V101, 0, "\\DosDevices\\PhysicalDrive0"},
      {HelperVersion::V101, 1, "\\DosDevices\\PhysicalDrive1"},
      {HelperVersion::V101, 9, "\\DosDevices\\PhysicalDrive9"},
      {HelperVersion::V101, 10, nullptr},
      {HelperVersion::V102, 0, "\\DosDevices\\A:"},
      {HelperVersion::V102, 1, "\\DosDevices\\B:"},
      {HelperVersion::V102, 2, "\\DosDevices\\PhysicalDrive0"},
      {HelperVersion::V102, 11, "\\DosDevices\\PhysicalDrive9"},
      {HelperVersion::V102, 12, nullptr},
      {HelperVersion::V103, 1, "\\DosDevices\\B:"},
      {HelperVersion::V103, 3, "\\DosDevices\\PhysicalDrive1"},
      {HelperVersion::V103, 28, "\\DosDevices\\PhysicalDrive26"},
      {HelperVersion::V103, 29, nullptr},
      {HelperVersion::V103, 255, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<int>(c.version) << " index " << std::dec
                                    << int{c.index});
    Fixture f(c.version);
    if (c.target) f.targets->disks[c.target];
    std::vector<uint8_t> request = RelayRequest(c.index, 0x00, 0, false);
    const DispatchResult r = f.core.Dispatch(code::kRelay, request, request);
    if (!c.target) {
      EXPECT_EQ(r.status, status::kInvalidParameter);
      EXPECT_TRUE(f.targets->opened.empty());
      continue;
    }
    ASSERT_EQ(r.status, status::kSuccess);
    EXPECT_EQ(r.information, 48u);
    EXPECT_EQ(f.targets->opened, std::vector<std::string>{c.target});
    EXPECT_EQ(request[spt::kLun], 0) << "the index does not travel on as a LUN";
  }
  // A name the system has no device for fails with the system's status.
  Fixture f;
  std::vector<uint8_t> request = RelayRequest(5, 0x00, 0, false);
  EXPECT_EQ(f.core.Dispatch(code::kRelay, request, request).status, status::kObjectNameNotFound);
}

TEST(helper_core_Relay, HeadersThePortDriverRefused) {
  struct Case {
    const char* name;
    void (*change)(std::vector<uint8_t>&);
    uint32_t inSize, outSize;  // 0: the request's size
  } cases[] = {
      {"length 43", [](auto& r) { PutLe16(&r[0], 43); }, 0, 0},
      {"length 45", [](auto& r) { PutLe16(&r[0], 45); }, 0, 0},
      {"command of 17 bytes", [](auto& r) { r[spt::kCdbLength] = 17; }, 0, 0},
      {"data in past the output", [](auto& r) { PutLe32(&r[spt::kTransferLength], 17); }, 44, 48 + 16},
      {"data in offset past the output", [](auto& r) { PutLe32(&r[spt::kDataOffset], 0xFFFFFFF0); }, 44, 0},
      {"data in over the header", [](auto& r) { PutLe32(&r[spt::kDataOffset], 40); }, 44, 0},
      {"data out past the input", [](auto& r) { r[spt::kDataIn] = 0; }, 48 + 15, 44},
      {"sense past the output", [](auto& r) { r[spt::kSenseLength] = 18; PutLe32(&r[spt::kSenseOffset], 48); }, 44, 48 + 17},
      {"direction neither in nor out", [](auto& r) { r[spt::kDataIn] = 2; }, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.targets->disks["\\DosDevices\\PhysicalDrive0"];
    std::vector<uint8_t> request = RelayRequest(2, 0x28, 16, true);
    c.change(request);
    const uint32_t in = c.inSize ? c.inSize : static_cast<uint32_t>(request.size());
    const uint32_t out = c.outSize ? c.outSize : static_cast<uint32_t>(request.size());
    request.resize(std::max(in, out));
    const DispatchResult r = f.core.Dispatch(code::kRelay, std::span(request.data(), in), std::span(request.data(), out));
    EXPECT_EQ(r.status, status::kInvalidParameter);
    EXPECT_TRUE(f.targets->opened.empty());
  }
  // At the edges: a 16-byte command and data ending exactly at the buffer's end pass.
  Fixture f;
  f.targets->disks["\\DosDevices\\PhysicalDrive0"];
  std::vector<uint8_t> request = RelayRequest(2, 0x28, 16, true);
  request[spt::kCdbLength] = 16;
  EXPECT_EQ(f.core.Dispatch(code::kRelay, std::span(request.data(), 44), request).status, status::kSuccess);
}

// A device that answers fewer bytes than asked leaves the rest of the data area zero, whatever
// the caller's buffer held and whatever the request before it carried.
TEST(helper_core_Relay, AShortAnswerLeavesZerosNotOtherBytes) {
  Fixture f;
  FakeDisk& disk = f.targets->disks["\\DosDevices\\PhysicalDrive0"];
  std::vector<uint8_t> first = RelayRequest(2, 0x28, 512, true);
  ASSERT_EQ(f.core.Dispatch(code::kRelay, std::span(first.data(), 44), first).status, status::kSuccess);
  ASSERT_EQ(first[48 + 511], 0x28);

  disk.shortBy = 500;
  std::vector<uint8_t> second = RelayRequest(2, 0x28, 512, true);
  std::fill(second.begin() + 48, second.end(), 0x77);  // the caller's buffer, sent whole as input
  ASSERT_EQ(f.core.Dispatch(code::kRelay, second, second).status, status::kSuccess);
  EXPECT_EQ(second[spt::kScsiStatus], spt::kStatusShortTransfer);
  EXPECT_EQ(GetLe32(&second[spt::kTransferLength]), 12u);
  EXPECT_EQ(second[48 + 11], 0x28);
  EXPECT_EQ(std::count(second.begin() + 48 + 12, second.end(), 0), 500);
}

struct KernelCase {
  Fixture f;
  FakeDisk* disk;
  KernelCase() : disk(&f.targets->disks["\\DosDevices\\PhysicalDrive1"]) {}
  uint32_t Rewrite(uint8_t passwordByte, uint8_t index = 1) {
    std::vector<uint8_t> in = KernelInput(index, passwordByte);
    return f.core.Dispatch(code::kPasswordRewrite, in, {}).status;
  }
  uint32_t Reread(std::vector<uint8_t>& out, uint8_t index = 1) {
    std::vector<uint8_t> in{index};
    return f.core.Dispatch(code::kCisReread, in, out).status;
  }
};

TEST(helper_core_Kernel, PasswordRewriteSetsOrClearsThePassword) {
  KernelCase k;
  std::fill(k.disk->cis.begin() + 1024, k.disk->cis.begin() + 1044, 0x42);
  ASSERT_EQ(k.Rewrite(0x5A), status::kSuccess);
  EXPECT_EQ(k.disk->erasedPage, 64u);
  ASSERT_EQ(k.disk->written.size(), kCisBlockSize);
  EXPECT_EQ(GetLe32(&k.disk->written[312]), 0x43425355u);
  EXPECT_EQ(std::count(k.disk->written.begin() + 1024, k.disk->written.begin() + 1044, 0x5A), 20);
  const auto& write = k.disk->cdbs.back();
  EXPECT_EQ(write, (std::vector<uint8_t>{0xF6, 32, 0xFF, 0xFF, 0xFF, 32, 0, 64, 0, 0, 0, 0}));
  EXPECT_EQ(k.disk->cdbs.front(), (std::vector<uint8_t>{0xF7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "the flash code is read first";

  KernelCase clear;
  PutLe32(&clear.disk->cis[312], 0x43425355);
  std::fill(clear.disk->cis.begin() + 1024, clear.disk->cis.begin() + 1044, 0x42);
  ASSERT_EQ(clear.Rewrite(0xFF), status::kSuccess);
  EXPECT_EQ(GetLe32(&clear.disk->written[312]), 0u);
  EXPECT_EQ(std::count(clear.disk->written.begin() + 1024, clear.disk->written.begin() + 1044, 0x42), 20)
      << "the no-password value leaves the old password bytes";
}

TEST(helper_core_Kernel, RefusalsOfTheKernelCommands) {
  struct Case {
    const char* name;
    void (*change)(FakeDisk&);
  } cases[] = {
      {"CIS page 251", [](FakeDisk& d) { d.cisPage = 251; }},
      {"no CIS page", [](FakeDisk& d) { d.cisPage = 0xFFFFFFFF; }},
      {"flash of 16-page blocks", [](FakeDisk& d) { d.flashCode = 0x6B; }},
      {"flash of 256-page blocks", [](FakeDisk& d) { d.flashCode = 0xDA; }},
      {"flash code not in the table", [](FakeDisk& d) { d.flashCode = 0x00; }},
      {"controller busy for good", [](FakeDisk& d) { d.busyReads = UINT32_MAX; }},
      {"short answers", [](FakeDisk& d) { d.shortBy = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelCase rewrite;
    c.change(*rewrite.disk);
    EXPECT_EQ(rewrite.Rewrite(0x5A), status::kUnsuccessful);
    EXPECT_EQ(rewrite.disk->Count(0xF2), 0u) << "nothing erased";
    EXPECT_EQ(rewrite.disk->Count(0xF6), 0u) << "nothing written";
    EXPECT_LE(rewrite.disk->Count(0xFF, 0x04), kWaitReadyRounds) << "the wait for ready is bounded";

    KernelCase reread;
    c.change(*reread.disk);
    std::vector<uint8_t> out(kCisBlockSize, 0xEE);
    EXPECT_EQ(reread.Reread(out), status::kUnsuccessful);
    EXPECT_EQ(out, std::vector<uint8_t>(kCisBlockSize, 0xEE));
  }
  KernelCase noSignature;
  PutLe32(noSignature.disk->cis.data(), 0);
  EXPECT_EQ(noSignature.Rewrite(0x5A), status::kUnsuccessful);
  EXPECT_EQ(noSignature.disk->Count(0xF2), 0u);

  KernelCase insideABlock;
  insideABlock.disk->cisPage = 70;
  EXPECT_EQ(insideABlock.Rewrite(0x5A), status::kUnsuccessful);
  EXPECT_EQ(insideABlock.disk->Count(0xF2), 0u);

  KernelCase noDrive;
  EXPECT_EQ(noDrive.Rewrite(0x5A, 2), status::kUnsuccessful);
  std::vector<uint8_t> out(kCisBlockSize);
  EXPECT_EQ(noDrive.Reread(out, 2), status::kUnsuccessful);
  EXPECT_EQ(noDrive.Rewrite(0x5A, kKernelDriveCount), status::kInvalidParameter);
  EXPECT_EQ(noDrive.Reread(out, kKernelDriveCount), status::kInvalidParameter);
}

TEST(helper_core_Kernel, CisRereadReadsTheBlockThreeTimes) {
  KernelCase k;
  k.disk->busyReads = 3;  // ready after three busy answers, each followed by a sector read
  std::vector<uint8_t> out(kCisBlockSize + 16, 0xEE);
  ASSERT_EQ(k.Reread(out), status::kSuccess);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + kCisBlockSize), k.disk->cis);
  EXPECT_EQ(k.disk->Count(0xFA), 3u);
  EXPECT_EQ(k.disk->Count(0x28), 3u);
  EXPECT_EQ(k.disk->cdbs.back(), (std::vector<uint8_t>{0xFA, 1, 64, 0, 0, 32, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(k.disk->Count(0xF2) + k.disk->Count(0xF6), 0u);
}

TEST(helper_core_FlashCodes, TableRowsAndEnd) {
  const auto bytes = FlashCodeTableBytes();
  ASSERT_EQ(bytes.size() % kFlashCodeRowSize, 0u);
  EXPECT_EQ(bytes[bytes.size() - kFlashCodeRowSize], kFlashCodeEnd);
  auto row = LookupFlashCode(0xDA);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pageUnits, 2);
  EXPECT_EQ(row->spareBytes, 16);
  EXPECT_EQ(row->pagesPerBlock, 256);
  EXPECT_EQ(row->second, 32);
  EXPECT_EQ(row->blocksPerBank256, 8);
  EXPECT_EQ(LookupFlashCode(0x6E)->pagesPerBlock, 16);
  EXPECT_EQ(LookupFlashCode(0x79)->blocksPerBank256, 32);
  EXPECT_FALSE(LookupFlashCode(0xFF));
  EXPECT_FALSE(LookupFlashCode(0x00));
}

TEST(helper_core_FlashCodes, NoPasswordValueComesFromTheBuildValues) {
  EXPECT_EQ(NoPasswordValue(), TestNoPassword());
}

}  // namespace
}  // namespace zql::hlpdr
