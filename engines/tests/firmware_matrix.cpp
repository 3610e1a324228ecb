// The firmware's judgement of damaged system areas: for every controller family, every kind of
// damage the station can put into what a format writes (write_damage), on the way to the cells and
// with the engine unchanged, must keep the disk from coming up (no medium) or fail the production.
// A cell whose damage never reached a page, or whose family does not come up undamaged, counts
// as not refused: a judge is only worth something where it could have said yes.
//
//   zql_firmware_matrix [-v] [--keep FOLDER] [--cells FAMILY:DAMAGE,…]
//   zql_firmware_matrix --seed FAMILY FILE   (a seed of the firmware decoders' fuzz target)
//
// Prints the family x damage matrix and a last line "refused R of C cells"; exits 0 only when
// every cell was refused.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "drive/scsi_sender.h"
#include "engines/engine_class_table.h"
#include "flashsim/nand_reader.h"
#include "flashsim/station.h"
#include "flashsim/station_storage.h"
#include "platform/clock.h"
#include "platform/storage.h"
#include "platform/tests/test_files.h"

namespace zql::engines {
namespace {

namespace fs = std::filesystem;

struct Family {
  std::string_view key;     // column title and --cells name
  std::string_view disk;    // the body of [disk1]
  bool program = false;     // takes a program download before its flash commands (0xBx)
  bool pageMap = false;     // keeps a page map on page 1 of its boot block
  bool spares = false;      // takes its spare blocks only when told (ID20), and is told
  bool fat = false;         // formatted with FAT blocks (ID13)
};

// Small flashes of each family, with factory-bad blocks where a damage names one (block 17).
constexpr Family kFamilies[] = {
    {"0x91", "chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 2048\npages = 64\npage_size = 2048\n"
             "bad_blocks = 0:17, 0:300, 0:2047\n", false, true, true},
    {"0x93i", "chip = 0x93\nflash_id = 98 DA 90 15 76\nces = 2\nbus = interleaved\nblocks = 1024\npages = 64\n"
              "page_size = 2048\nbad_blocks = 0:17, 1:300\n", false, true, true},
    {"0x91f", "chip = 0x91\nflash_id = 98 DA 90 15 76\nblocks = 2048\npages = 64\npage_size = 2048\n"
              "bad_blocks = 0:17, 0:300, 0:2047\n", false, true, true, true},
    {"0xA2", "chip = 0xA2\nflash_id = EC DA 10 15 44\nbad_blocks = 0:17, 0:300, 0:2047\n", false, true},
    {"0xB1", "chip = 0xB1\nflash_id = EC D5 14 25 64\nblocks = 4096\npages = 128\npage_size = 4096\n"
             "bad_blocks = 0:17, 0:33\n", true, true},
    {"0x86", "chip = 0x86\nflash_id = 98 DA 90 15 76\nblocks = 2048\npages = 64\npage_size = 2048\n"
             "bad_blocks = 0:17, 0:300, 0:2047\n", false, true},
    {"0x86f", "chip = 0x86\nflash_id = 98 DA 90 15 76\nblocks = 2048\npages = 64\npage_size = 2048\n"
              "bad_blocks = 0:17, 0:300, 0:2047\n", false, true, false, true},
    {"0x83t", "chip = 0x83\nces = 2\nbus = interleaved\nflash_id = 98 DA 90 15 76\nblocks = 2048\npages = 64\n"
              "page_size = 2048\nbad_blocks = 0:17, 1:300\n", false, true},
    {"0x33", "chip = 0x33\nflash_id = 98 DA 90 15 76\nblocks = 1024\npages = 64\npage_size = 2048\n"
             "bad_blocks = 0:17, 0:300\n", false, false},
    {"0x60", "chip = 0x60\nflash_id = 98 DC 90 15 76\nblocks = 1024\npages = 64\npage_size = 2048\n"
             "bad_blocks = 0:17, 0:300\n", false, false},
    {"0x41", "chip = 0x41\nflash_id = EC 75 24\nblocks = 1024\npages = 64\npage_size = 512\nbad_blocks = 0:70\n",
     false, false},
    {"0x51", "chip = 0x51\nflash_id = EC 75 24\nblocks = 1024\npages = 64\npage_size = 512\nbad_blocks = 0:70\n",
     false, false},
};

// The ways the tag of a system page is laid out.
enum class Layout { Tag9x, Tag6, Small };
Layout LayoutOf(std::string_view family) {
  if (family == "0x91" || family == "0x91f" || family == "0x93i" || family == "0xA2" || family == "0xB1") {
    return Layout::Tag9x;
  }
  if (family == "0x41" || family == "0x51") return Layout::Small;
  return Layout::Tag6;
}

// The spare tag of a system page of kind `kind` as a match item.
std::string TagMatch(Layout l, int kind) {
  char text[64];
  if (l == Layout::Tag9x) {
    std::snprintf(text, sizeof text, "match s0 %02X 00 F0, match s16 %02X 00 %02X", kind, kind, kind);
  } else {
    std::snprintf(text, sizeof text, "match s0 %02X 00 00 00 %02X F0", kind, kind);
  }
  return text;
}

// "set A HH HH" for each of `copies` copies of a header `stride` bytes apart.
std::string EveryCopy(std::string_view verb, size_t at, size_t stride, size_t copies, std::string_view bytes) {
  std::string out;
  for (size_t c = 0; c < copies; ++c) {
    out += (c ? ", " : "") + std::string(verb) + " " + std::to_string(at + c * stride) + " " + std::string(bytes);
  }
  return out;
}

struct Damage {
  std::string_view key;
  std::string_view title;
  // the write_damage rule for a family; empty: the family has no such page
  std::string (*rule)(const Family& f);
};

std::string WTableMatch(const Family& f) {
  switch (LayoutOf(f.key)) {
    case Layout::Small: return "match s0 10 00 00 00 10 F0";
    case Layout::Tag9x: return "match s0 10 00 F0, match s48 10 00 10";  // 16 and 32 hold the block
    case Layout::Tag6: break;
  }
  return TagMatch(Layout::Tag6, 0x10);
}

// The first pair's blocks are entries 0 and 1; on the interleaved buses a logical unit is two
// entries, so entry 2 starts the next unit.
size_t SecondUnitEntry(const Family& f) { return f.key == "0x93i" || f.key == "0x83t" ? 4 : 2; }

constexpr Damage kDamages[] = {
    {"twice", "two entries on one block",
     [](const Family& f) -> std::string { return WTableMatch(f) + ", copy 0 " + std::to_string(SecondUnitEntry(f)) + " 2"; }},
    {"unmapped", "an unmapped entry",
     [](const Family& f) -> std::string { return WTableMatch(f) + ", set " + std::to_string(SecondUnitEntry(f)) + " FF FF"; }},
    {"bad", "a factory-bad block as data",
     [](const Family& f) -> std::string {
       // the 4x/5x entries name groups of four blocks: group 17 holds the bad block 70
       return WTableMatch(f) + ", set " + std::to_string(SecondUnitEntry(f)) + " 00 11";
     }},
    {"misplaced", "a misplaced table",
     [](const Family& f) -> std::string {
       const Layout l = LayoutOf(f.key);
       if (l == Layout::Small) {  // an address entry of the next block, its XOR kept, in both halves
         return "match s0 40 00 00 00 40 F0, xor 2 40, xor 3 40, xor 258 40, xor 259 40";
       }
       if (f.key == "0x33") return std::string("match s0 40 00 00 01 41 F0, xor 1 01");
       return TagMatch(l, 0x40) + ", xor 1 01";
     }},
    {"fat", "a FAT block over data",
     [](const Family& f) -> std::string {
       const Layout l = LayoutOf(f.key);
       if (f.key == "0x41") return "";  // the 4X relink header keeps no FAT blocks
       if (f.key == "0x51") return "match s0 20 00 00 00 20 F0, " + EveryCopy("set", 12, 64, 8, "00 00");
       // the oldest layout keeps its blocks in the information page's header
       if (f.key == "0x33") return "match s0 40 00 00 01 41 F0, " + EveryCopy("set", 512 + 12, 32, 16, "00 01");
       // FAT block 1 (which holds no FAT page) made the spare list's first spare block
       return TagMatch(l, 0x20) + ", " + EveryCopy("copy 512", 14, 64, 8, "2");
     }},
    {"copy", "a differing header copy",
     [](const Family& f) -> std::string {
       const Layout l = LayoutOf(f.key);
       if (f.key == "0x41") return "match s0 20 00 00 00 20 F0, xor 34 01";
       if (f.key == "0x51") return "match s0 20 00 00 00 20 F0, xor 66 01";
       if (f.key == "0x33") return "match s0 40 00 00 01 41 F0, xor 546 01";
       return TagMatch(l, 0x20) + ", xor 66 01";
     }},
    {"boot", "boot page tag",
     [](const Family& f) -> std::string {
       const Layout l = LayoutOf(f.key);
       // both SYSBOOT pages of the small-page controllers: one would do for the firmware
       if (l == Layout::Small) return "match s0 80 00 00 00 80 F0, match 0 5A A5 A5 5A, count 2, xor s4 01";
       return "match 0 5A A5 A5 5A, " + TagMatch(l, 0x80) + (l == Layout::Tag9x ? ", xor s18 01" : ", xor s20 01");
     }},
    {"pagemap", "page map tag",
     [](const Family& f) -> std::string {
       if (!f.pageMap) return "";
       const Layout l = LayoutOf(f.key);
       return TagMatch(l, 0x80) + ", match 0 00 01 02 03" + (l == Layout::Tag9x ? ", xor s16 01" : ", xor s16 01");
     }},
    {"info", "information page tag",
     [](const Family& f) -> std::string {
       const Layout l = LayoutOf(f.key);
       if (l == Layout::Small) return "match s0 40 00 00 00 40 F0, xor s4 01";
       if (f.key == "0x33") return "match s0 40 00 00 01 41 F0, xor s20 01";
       return TagMatch(l, 0x40) + (l == Layout::Tag9x ? ", xor s18 01" : ", xor s20 01");
     }},
    {"wtag", "W.Table tag",
     [](const Family& f) -> std::string {
       if (LayoutOf(f.key) == Layout::Small) return WTableMatch(f) + ", xor s0 01";
       return WTableMatch(f) + ", xor s16 01";
     }},
    {"wcheck", "W.Table check byte",
     [](const Family& f) -> std::string {
       const Layout l = LayoutOf(f.key);
       if (l == Layout::Small) return WTableMatch(f) + ", xor s4 01";
       return WTableMatch(f) + (l == Layout::Tag9x ? ", xor s18 01" : ", xor s20 01");
     }},
    {"wblock", "W.Table names another block",
     [](const Family& f) -> std::string {
       // the block's high byte and its check byte changed alike: a whole tag, of another block
       if (LayoutOf(f.key) != Layout::Tag9x) return "";
       return WTableMatch(f) + ", xor s33 01, xor s34 01";
     }},
    {"trailer", "W.Table trailer",
     [](const Family& f) -> std::string {
       // the 4x/5x trailer page's tag; the oldest layout's second trailer copy
       if (LayoutOf(f.key) == Layout::Small) return "match s0 10 02 00 00 12 F0, xor s4 01";
       if (f.key == "0x33") return WTableMatch(f) + ", xor 1290 01";
       return "";
     }},
    {"listpage", "list page tag",
     [](const Family& f) -> std::string {
       // the 4x/5x boot block's first list page (tag 0x80, its kind, 0, 0, their XOR)
       if (LayoutOf(f.key) != Layout::Small) return "";
       return "match s0 80 F0 00 00 70 F0, xor s4 01";
     }},
    {"list", "spare list tag",
     [](const Family& f) -> std::string {
       const Layout l = LayoutOf(f.key);
       if (l == Layout::Small) return "match s0 20 00 00 00 20 F0, xor s4 01";
       // the oldest layout keeps its spare list on the boot block's later pages
       if (f.key == "0x33") return "match s0 80 00 00 00 80 F0, skip 1, xor s20 01";
       return TagMatch(l, 0x20) + (l == Layout::Tag9x ? ", xor s34 01" : ", xor s20 01");
     }},
    {"datatag", "a wrong data-block tag",
     [](const Family& f) -> std::string {
       // the first data block's tag made, bytes and check alike, the tag of another place
       switch (LayoutOf(f.key)) {
         case Layout::Tag9x:
           return "match s0 F0 00 F0, set s1 01, set s17 01, set s18 F1, set s33 01, set s34 F1, set s49 01";
         case Layout::Small:
           return "match s0 00 00 00 00 00 F0, set s1 01, set s4 01";
         case Layout::Tag6:
           if (f.key == "0x33") {
             return "match s0 00 00 00 00 00 F0, set s1 01, set s4 01, set s17 01, set s20 01, set s33 01, "
                    "set s36 01, set s49 01, set s52 01";
           }
           return "match s0 00 00 FF 00 FF F0, set s1 01, set s4 FE, set s17 01, set s20 FE, set s33 01, "
                  "set s36 FE, set s49 01, set s52 FE";
       }
       return "";
     }},
    {"fatpage", "FAT page tag",
     [](const Family& f) -> std::string {
       if (!f.fat) return "";
       // the first FAT page, tagged (0, 0)
       if (LayoutOf(f.key) == Layout::Tag9x) return "match s0 00 00 F0, match s16 00 00 00, xor s18 01";
       return "match s0 00 00 00 00 00 F0, match s16 00 00 00 00 00 F0, xor s20 01";
     }},
    {"fattable", "FAT-table page tag",
     [](const Family& f) -> std::string {
       if (!f.fat) return "";
       if (LayoutOf(f.key) == Layout::Tag9x) return "match s0 15 00 F0, match s16 15 00 15, xor s18 01";
       return "match s0 FF 01 FF 01 00 F0, xor s20 01";
     }},
    {"erasedmap", "an erased page map",
     [](const Family& f) -> std::string {
       if (!f.pageMap) return "";
       return TagMatch(LayoutOf(f.key), 0x80) + ", match 0 00 01 02 03, drop";
     }},
};

enum class Verdict { Firmware, Production, Accepted, Missed, NotApplicable, Broken };

struct Outcome {
  Verdict verdict = Verdict::Broken;
  std::string detail;
};

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

EngineSettings Settings(const Family& f, const fs::path& folder) {
  EngineSettings s;
  s.drive.preFormat.ID22 = 0x31;
  s.mp.ACTL = -1;
  s.mp.markBadFirst.fill(0xFFFFFFFFu);
  s.mp.markBadLast.fill(0xFFFFFFFFu);
  if (f.spares) s.drive.preFormat.ID20 = 4;
  if (f.fat) s.drive.preFormat.ID13 = 1;
  if (f.program) {
    const fs::path file = folder / "MPISP.BIN";
    std::ofstream(file, std::ios::binary) << std::string(4096, '\x5A');
    s.mp.ispCode = "MPISP.BIN";
    s.values.ispCodePath = file;
  }
  return s;
}

// One format of the family's disk with `rule` in transit, then a power-up.
std::string g_keep;  // --keep: the folder of the last cell run is left there

Outcome RunCell(const Family& f, const std::string& rule) {
  testfiles::TempFolder temporary;
  struct {
    fs::path where;
    const fs::path& path() const { return where; }
  } folder{g_keep.empty() ? temporary.path() : fs::path(g_keep)};
  if (!g_keep.empty()) {
    fs::remove_all(folder.path());
    fs::create_directories(folder.path());
  }
  std::string ini = "[station]\nseed = 7\n\n[disk1]\n" + std::string(f.disk);
  // the engine's check of what it wrote sees the page as sent: only the firmware meets the damage
  if (!rule.empty()) ini += "write_damage = " + rule + ", hide\n";
  std::ofstream(folder.path() / "station.ini") << ini;
  std::string error;
  auto station = flashsim::Station::Open(folder.path(), &error);
  if (!station) return {Verdict::Broken, "the station does not open: " + error};
  drive::ScsiSender sender;
  platform::SetStorage(std::make_shared<flashsim::StationStorage>(station));
  drive::DiskLink link(sender, platform::Storage().OpenVolume(platform::VolumePath(station->DriveLetter(0))));
  std::string log;
  const PortFormatOutcome out = RunPortFormat(link, {nullptr, drive::kNoControl, &log, {}, false}, Settings(f, folder.path()));
  platform::SetStorage(nullptr);
  station.reset();
  station = flashsim::Station::Open(folder.path(), &error);
  if (!station) return {Verdict::Broken, "the station does not open again: " + error};
  flashsim::Disk& disk = station->disk(0);
  const bool up = disk.FirmwareRunning();
  const std::string refusal = disk.Refusal();
  station.reset();
  const std::string firmwareLog = ReadText(folder.path() / "disk1" / "firmware.log");
  if (!rule.empty() && firmwareLog.find("write damage: rule") == std::string::npos) {
    return {Verdict::Missed, "the damage reached no page"};
  }
  if (out.formatted == 0) {
    return {Verdict::Production, "format failed with " + std::to_string(out.resultCode) + "; firmware: " +
                                     (up ? std::string("came up") : refusal.empty() ? std::string("no system area") : refusal)};
  }
  if (!up) return {Verdict::Firmware, refusal.empty() ? std::string("no system area found") : refusal};
  return {Verdict::Accepted, "the controller came up"};
}

// The pages a format of the family leaves, as the input of the firmware decoders' fuzz target:
// the target's four bytes of family and flash, then every programmed page as block, page, data
// and spare, each cut after its last programmed byte.
constexpr uint32_t kSeedTaggedBlocks = 32;

int WriteSeed(std::string_view familyKey, const fs::path& to) {
  const Family* f = nullptr;
  for (const Family& each : kFamilies) f = each.key == familyKey ? &each : f;
  if (!f) return 2;
  const std::string keep = g_keep;
  testfiles::TempFolder folder;
  g_keep = (folder.path() / "station").string();
  const Outcome o = RunCell(*f, "");
  g_keep = keep;
  if (o.verdict != Verdict::Accepted) {
    std::fprintf(stderr, "%s\n", o.detail.c_str());
    return 1;
  }
  std::string error;
  auto station = flashsim::Station::Open(folder.path() / "station", &error);
  if (!station) return 1;
  const flashsim::DiskConfig& c = station->disk(0).config();
  const flashsim::NandGeometry& g = c.geometry;
  // the target's choices: chip (index in its list), page size and pages, blocks, CEs and bus
  constexpr uint8_t kTargetChips[] = {0x91, 0x93, 0xA2, 0xA6, 0xB1, 0x86, 0x81, 0x83, 0x72, 0x33, 0x32, 0x60, 0x41, 0x51};
  uint8_t chipIndex = 0;
  for (uint8_t i = 0; i < sizeof kTargetChips; ++i) chipIndex = kTargetChips[i] == c.chip ? i : chipIndex;
  uint8_t blocksShift = 0;
  while ((256u << blocksShift) < g.blocks) ++blocksShift;
  std::string seed;
  seed += static_cast<char>(chipIndex);
  seed += static_cast<char>((g.pageSize == 4096 ? 1 : 0) | (g.pagesPerBlock == 128 ? 2 : 0));
  seed += static_cast<char>((blocksShift << 1) | (c.ces == 2 ? 1 : 0));
  seed += static_cast<char>(c.bus == flashsim::Bus::Interleaved ? 1 : 0);
  for (uint32_t ce = 0; ce < c.ces; ++ce) {
    const fs::path file = folder.path() / "station" / "disk1" / ("ce" + std::to_string(ce) + ".nand");
    for (uint32_t block = 0; block < g.blocks; ++block) {
      for (uint32_t p = 0; p < g.pagesPerBlock; ++p) {
        auto bytes = flashsim::ReadNandPage(file, g, uint64_t{block} * g.pagesPerBlock + p);
        if (!bytes) continue;
        auto used = [&](size_t from, size_t n) {
          size_t k = n;
          while (k > 0 && (*bytes)[from + k - 1] == 0xFF) --k;
          return k;
        };
        const size_t d = used(0, g.pageSize), s = used(g.pageSize, g.SpareSize());
        // the system pages, and the data-block tags of the lowest blocks only: a seed stays small,
        // and a block without its tag is one whose tag write the format missed
        if ((d == 0 && s == 0) || (d == 0 && block >= kSeedTaggedBlocks)) continue;
        const uint32_t b = ce * g.blocks + block;
        seed += static_cast<char>(b >> 8);
        seed += static_cast<char>(b);
        seed += static_cast<char>(p);
        seed += static_cast<char>(d >> 8);
        seed += static_cast<char>(d);
        seed.append(reinterpret_cast<const char*>(bytes->data()), d);
        seed += static_cast<char>(s);
        seed.append(reinterpret_cast<const char*>(bytes->data() + g.pageSize), s);
      }
    }
  }
  std::ofstream(to, std::ios::binary) << seed;
  return 0;
}

std::string_view Mark(Verdict v) {
  switch (v) {
    case Verdict::Firmware: return "fw";
    case Verdict::Production: return "prod";
    case Verdict::Accepted: return "ACCEPT";
    case Verdict::Missed: return "MISSED";
    case Verdict::NotApplicable: return "-";
    case Verdict::Broken: return "BROKEN";
  }
  return "?";
}

int Run(int argc, char** argv) {
  bool verbose = false;
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v") {
      verbose = true;
    } else if (a == "--seed" && i + 2 < argc) {
      platform::SetClock(std::make_shared<platform::FakeClock>());
      platform::SetRandom(std::make_shared<platform::SeededRandom>(5));
      return WriteSeed(argv[i + 1], argv[i + 2]);
    } else if (a == "--keep" && i + 1 < argc) {
      g_keep = argv[++i];
    } else if (a == "--cells" && i + 1 < argc) {
      std::string list = argv[++i];
      std::stringstream in(list);
      for (std::string cell; std::getline(in, cell, ',');) only.insert(cell);
    } else {
      std::fprintf(stderr, "usage: %s [-v] [--keep FOLDER] [--cells FAMILY:DAMAGE,...]\n", argv[0]);
      return 2;
    }
  }
  platform::SetClock(std::make_shared<platform::FakeClock>());
  platform::SetRandom(std::make_shared<platform::SeededRandom>(5));

  auto wanted = [&](std::string_view family, std::string_view damage) {
    return only.empty() || only.count(std::string(family) + ":" + std::string(damage)) != 0;
  };
  std::map<std::string, bool> bootsUndamaged;
  for (const Family& f : kFamilies) {
    bool any = false;
    for (const Damage& d : kDamages) any = any || wanted(f.key, d.key);
    if (!any) continue;
    const Outcome base = RunCell(f, "");
    bootsUndamaged[std::string(f.key)] = base.verdict == Verdict::Accepted;
    if (verbose || base.verdict != Verdict::Accepted) {
      std::printf("%-6s undamaged: %s\n", std::string(f.key).c_str(), base.detail.c_str());
    }
  }

  std::printf("%-30s", "damage");
  for (const Family& f : kFamilies) std::printf(" %-6s", std::string(f.key).c_str());
  std::printf("\n");
  int refused = 0, cells = 0;
  std::vector<std::string> notes;
  for (const Damage& d : kDamages) {
    bool anyWanted = false;
    for (const Family& f : kFamilies) anyWanted = anyWanted || wanted(f.key, d.key);
    if (!anyWanted) continue;
    std::printf("%-30s", std::string(d.title).c_str());
    for (const Family& f : kFamilies) {
      Outcome o{Verdict::NotApplicable, ""};
      const std::string rule = d.rule(f);
      if (!wanted(f.key, d.key)) {
        o.verdict = Verdict::NotApplicable;
      } else if (!rule.empty()) {
        ++cells;
        o = RunCell(f, rule);
        if (!bootsUndamaged[std::string(f.key)] && o.verdict != Verdict::Missed) {
          o = {Verdict::Broken, "the family does not come up undamaged"};
        }
        if (o.verdict == Verdict::Firmware || o.verdict == Verdict::Production) ++refused;
        if (verbose || (o.verdict != Verdict::Firmware && o.verdict != Verdict::Production)) {
          notes.push_back(std::string(f.key) + ":" + std::string(d.key) + ": " + o.detail);
        }
      }
      std::printf(" %-6s", std::string(Mark(o.verdict)).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  std::printf("fw: the firmware refused to come up (no medium); prod: the production failed; -: no such page\n");
  std::printf("refused %d of %d cells\n", refused, cells);
  return refused == cells && cells > 0 ? 0 : 1;
}

}  // namespace
}  // namespace zql::engines

int main(int argc, char** argv) { return zql::engines::Run(argc, argv); }
