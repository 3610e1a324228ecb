/*
 * Turns the contents of two forms into INI text and writes such text to disk. The builders push
 * each line through a local Lines collector, which remembers the first refused value and then
 * yields only that message instead of a partial file. Paths chosen by the operator are first
 * reduced to paths relative to the save folder, and a failure there goes into the same collector.
 * Building never writes to disk; SaveFile does that as a separate step and never sees
 * FileText::error. Callers therefore have to test ok() first, since a refused form has empty text
 * that would replace the old file.
 */
#include "cardcfg/writers.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace zql::cardcfg {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLineEnd = "\r\n";
constexpr const char* kBrokenLine = "%s: line breaks and NUL characters cannot be saved. Nothing was written.";

// The fields by the captions the operator sees beside them.
constexpr std::array<const char*, kCapacityTexts> kCapacityFields = {
    "容量1", "容量2", "容量3", "容量4", "容量5", "容量6", "容量7", "容量8", "容量9", "容量10"};

// The explicit length 3 keeps the NUL in the search set; a view made from the bare literal would
// end before it.
bool BreaksLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// Collects the lines of a file; the first refused value stops it.
class Lines {
 public:
  // For lines fixed in the code: nothing is checked, and lines still pile up after a refusal
  // because Done drops them.
  void Add(std::string_view line) {
    text_ += line;
    text_ += kLineEnd;
  }
  // key=value of an operator's text.
  void Add(std::string_view key, std::string_view field, std::string_view value) {
    // Later values are skipped, so the message keeps naming the first bad field in file order.
    if (!error_.empty()) return;
    if (BreaksLine(value)) {
      error_ = FormatText(kBrokenLine, {field});
      return;
    }
    Add(std::string(key) + std::string(value));
  }
  // Takes errors found outside Add, such as a path that could not be made relative. An earlier
  // error wins.
  void Refuse(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  FileText Done() {
    if (!error_.empty()) return {{}, error_};
    return {text_, {}};
  }

 private:
  std::string text_;
  std::string error_;
};

}  // namespace

FileText MainConfigText(const MainConfigForm& f) {
  Lines out;
  // A key belongs to the bracketed header above it, so moving an Add across a header changes its
  // section.
  out.Add("[INI]");
  out.Add("Setting_Mode=6");
  if (f.Check2.checked) out.Add("EnableMouseSelect=1");
  out.Add("[ARCHAISM]");
  out.Add("RegCleanCycle=1000");
  out.Add("[OPERATOR]");
  out.Add("T1/T2 Function=1");
  out.Add(f.Check1.checked ? "SOUND_ENABLE=1 " : "SOUND_ENABLE=0 ");
  out.Add(f.capacity == CapacityShown::Physical ? "ShowPhysicalDiskSize=0" : "ShowPhysicalDiskSize=1");
  out.Add(f.language == ProductionLanguage::English ? "Language=0" : "Language=2");
  if (f.Check_SN.checked) {
    switch (f.serialOption) {
      case SerialOption::Random:
        out.Add("SN_Format=0");
        break;
      case SerialOption::Fixed:
        out.Add("SN_Format=1");
        out.Add("SN=", "固定", f.Text7.text);
        out.Add("SN_INC=0");
        break;
      case SerialOption::Incrementing:
        out.Add("SN_Format=1");
        out.Add("SN=", "初始值", f.Text8.text);
        out.Add("SN_INC=", "递增", f.Text9.text);
        break;
    }
  }
  // An empty line adds just the line end, so the file closes with a blank line.
  out.Add("");
  return out.Done();
}

FileText SettingFileText(const SettingForm& f, const fs::path& saveFolder) {
  Lines out;
  out.Add("[OEM]");
  out.Add("PN=", "标识", f.Text1.text);
  out.Add("Note=", "注释", f.Text2.text);
  out.Add("VID=", "VID", f.Text3.text);
  out.Add("PID=", "PID", f.Text4.text);
  out.Add("VENDOR_NAME=", "Vendor", "\"" + f.Text5.text + "\"");
  out.Add("PRODUCT_NAME=", "Product", "\"" + f.Text6.text + "\"");
  out.Add("DOS_Volume=", "卷标", f.Text20.text);
  out.Add(f.Check11.checked ? "STRING_DESC_ENABLE=1" : "STRING_DESC_ENABLE=0");
  out.Add("");

  out.Add("[FEATURE_SETTING]");
  out.Add("FLASH_OP=\"ALL123\"");
  if (f.Combo2.index == 1) out.Add("EraseAllFirst=1");
  if (f.Combo5.enabled) {
    const int i = f.Combo5.index;
    // An index outside the table, such as -1 for no selection, gives TestFlash=0 rather than a
    // read past the array.
    const int percent = i >= 0 && i < static_cast<int>(kTestFlashPercents.size()) ? kTestFlashPercents[i] : 0;
    out.Add("TestFlash=" + std::to_string(percent));
  }
  // Sized by kAccessTimes, so the two tables share their indexes. The first two choices both give
  // "00"; index 3 gives ID0="03".
  static constexpr std::array<const char*, kAccessTimes.size()> kId0 = {"00", "00", "02", "03", "04"};
  const int t = f.Combo6.index;
  out.Add(std::string("ID0=\"") + (t >= 0 && t < static_cast<int>(kId0.size()) ? kId0[t] : "00") + "\"");
  out.Add(f.Check1.checked ? "ID13=1" : "ID13=0");
  out.Add(f.Check2.checked ? "ID14=1" : "ID14=0");
  out.Add("ID15=0x80");
  out.Add(f.capacity == CapacityOption::Maximum ? "ID17=1" : "ID17=0");
  // The minus sign is part of the key text: an entry of 500 becomes ID19=-500.
  if (f.capacity == CapacityOption::Fixed) out.Add("ID19=-", kCapacityFields[0], f.capacities[0].text);
  out.Add("ID20=", "保留Block数", f.Text21.text);
  if (f.Check3.checked || f.Check4.checked) out.Add("ID22=12");
  if (f.Check10.checked) out.Add("ID25=2");
  if (f.Check8.checked) {
    const int h = f.Combo3.index;
    // Indexes 0 to 2 become 1 to 3 and anything else becomes 1, which leaves 0 to mean that Check8
    // is off.
    out.Add("ID27=" + std::to_string(h >= 0 && h <= 2 ? h + 1 : 1));
  } else {
    out.Add("ID27=0");
  }
  if (f.Check6.checked) out.Add("ID28=0");
  if (f.Check5.checked) out.Add("ID29=0");

  if (f.Check7.checked) {
    out.Add("[CDROM]");
    std::string error;
    std::string iso;
    // Without an image the production program would make plain disks and pass them, though the
    // operator asked for a CD-ROM.
    if (f.Text22.text.empty()) {
      error = "CDROM ISO: choose the ISO file. Nothing was written.";
    } else {
      iso = PathInSaveFolder(f.Text22.text, saveFolder, "CDROM ISO", &error);
    }
    // A refused path leaves iso empty. Once the error is recorded, the Add below does nothing and
    // Done returns the message.
    if (!error.empty()) out.Refuse(error);
    out.Add("CDROM_ISO=", "CDROM ISO", iso);
  }
  out.Add("[LED]");
  out.Add(f.Combo1.index == kLedAlwaysOff ? "LED_Period=0;" : "LED_Period=1;");
  out.Add("LED_DutyCycle=100;");
  if (f.capacity == CapacityOption::Automatic) {
    out.Add("[AUTO DISK SIZE]");
    for (size_t i = 0; i < kCapacityTexts; ++i) {
      // Keys count from 1 while the arrays count from 0: DiskSize-1 takes capacities[0]. An empty
      // entry still writes its key.
      out.Add("DiskSize-" + std::to_string(i + 1) + "=", kCapacityFields[i], f.capacities[i].text);
    }
  }
  if (f.Check9.checked) {
    out.Add("[SECURE]");
    out.Add("SecureEnable=1");
    std::string error;
    std::string folder;
    // Tested here because PathInSaveFolder would resolve an empty choice to the save folder itself
    // and return ".".
    if (f.copyFolder.empty()) {
      error = "预先拷贝: choose the folder whose files are copied. Nothing was written.";
    } else {
      folder = PathInSaveFolder(f.copyFolder, saveFolder, "预先拷贝", &error);
    }
    if (!error.empty()) out.Refuse(error);
    out.Add("PublicCopyFolder=", "预先拷贝", folder);
  }
  out.Add("");
  return out.Done();
}

std::string PathInSaveFolder(std::string_view chosen, const fs::path& saveFolder, std::string_view field,
                             std::string* error) {
  auto refuse = [&](const char* why) {
    if (error) *error = FormatText("%s: %s Nothing was written.", {field, why});
    return std::string();
  };
  if (BreaksLine(chosen)) return refuse("line breaks and NUL characters cannot be saved.");
  std::string text(chosen);
  // Makes both separators split the path even on systems where a backslash is an ordinary
  // character in a name.
  std::replace(text.begin(), text.end(), '\\', '/');
  // Has to come before the path is resolved: where drive letters mean nothing, "C:/x" is a
  // relative name and would pass as lying inside the folder.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
    return refuse("the path must lie inside the folder the setting file is saved in.");
  }
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(saveFolder, ec), ec);
  if (ec) return refuse("the folder the setting file is saved in cannot be read.");
  fs::path p(text);
  if (p.is_relative()) p = base / p;
  // Both sides are made canonical because lexically_relative compares only the written parts and
  // follows no links. With base /w/set, a choice of "..\b.iso" resolves to /w/b.iso, whose
  // relative form "../b.iso" is refused below. The weak form also accepts a path whose last parts
  // do not exist yet.
  p = fs::weakly_canonical(p, ec);
  if (ec) return refuse("the path cannot be read.");
  const fs::path rel = p.lexically_relative(base);
  // An empty result means there is no relative path at all, for instance between different roots.
  // Comparing the whole first part lets a name like "..data" through.
  if (rel.empty() || *rel.begin() == "..") {
    return refuse("the path must lie inside the folder the setting file is saved in.");
  }
  std::string out;
  // Joined by hand so that the separator is a backslash on every platform: img/a.iso becomes
  // img\a.iso.
  for (const fs::path& part : rel) {
    if (part.empty()) continue;
    if (!out.empty()) out += '\\';
    out += part.string();
  }
  if (out.empty()) out = ".";
  // Exactly kSettingPathMax still passes. The 120 in the message is typed out, so change both
  // together.
  if (out.size() > kSettingPathMax) {
    return refuse("the path inside the folder of the setting file is longer than the 120 characters the "
                  "production program reads.");
  }
  // front() and back() need a non-empty string, which the "." fallback above guarantees.
  if (out.find_first_of(";\"") != std::string::npos || out.front() == ' ' || out.back() == ' ') {
    return refuse("the production program cannot read a path with \";\", a double quote or blanks at its ends.");
  }
  return out;
}

fs::path WithIniExtension(const fs::path& chosen) {
  // "card" becomes "card.ini", while "card.v2" already counts as having an extension and stays. A
  // path ending in a separator has no name to extend.
  if (chosen.has_extension() || !chosen.has_filename()) return chosen;
  fs::path out = chosen;
  out += ".ini";
  return out;
}

fs::path SaveTarget(const fs::path& chosen) { return platform::FindFileNoCase(chosen); }

std::string SaveFile(const fs::path& chosen, std::string_view text) {
  // Resolved once, so the message names the file really aimed at, whose case may differ from what
  // was chosen.
  const fs::path target = SaveTarget(chosen);
  if (!platform::ReplaceFile(target, text)) {
    return FormatText("Cannot write %s. Nothing was saved.", {target.string()});
  }
  return {};
}

}  // namespace zql::cardcfg
