/*
 * Turns a message id and a language into the text the password utility shows, and builds the brand
 * whose names fill the gaps in that text. LoadBrand() takes a row number from the build values,
 * picks that row's title and device name and joins them with the customer line and web address.
 * Texts::Message() then looks its id up through FindMessage() and passes the raw text to
 * ReplacePlaceholders(). The tables are constant and the only state built at run time is the
 * sorted id list, so no call has to come before another.
 */
#include "oemtools/zqlpwd/texts.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/text_format.h"

namespace zql::zqlpwd {

namespace {

// FindMessage() returns the first row with an id, so ids must be unique. A null text means that
// the language lacks it.
struct Entry {
  int id;
  const char* english;
  const char* traditional;
  const char* simplified;
};

// One row per id, the three languages side by side, so that no language can lack an id the
// others have without it showing here.
constexpr Entry kTable[] = {
    {msg::kLockWarning,
     "Please be sure there are no open files or other applications running\non your #DEV_NAME#; Otherwise locking "
     "#DEV_NAME# could cause loss of data !\n\nPlease click OK to continue; Click Cancel if there are open files.",
     "請確定您的 #DEV_NAME# 上沒有開啟的檔案或執行中的程式；\n否則鎖定 #DEV_NAME# 可能造成資料遺失！\n\n"
     "請按「確定」繼續；若有開啟的檔案請按「取消」。",
     "请确定您的 #DEV_NAME# 上没有打开的文件或运行中的程序；\n否则锁定 #DEV_NAME# 可能造成数据丢失！\n\n"
     "请按“确定”继续；若有打开的文件请按“取消”。"},
    {msg::kVolumeInUse,
     "Your #DEV_NAME# is in use by another applications.\nPlease close these applications then try again.",
     "您的 #DEV_NAME# 正被其他程式使用。\n請關閉這些程式後再試一次。",
     "您的 #DEV_NAME# 正被其他程序使用。\n请关闭这些程序后再试一次。"},
    {msg::kClearWarning,
     "New passwords of all blanks will cancel the password protection.\nAfterwards, to enable password protection "
     "you need to run this program again.\n\nWould you like to continue ?",
     "新密碼全部空白將取消密碼保護。\n之後若要啟用密碼保護，需要再次執行本程式。\n\n是否繼續？",
     "新密码全部空白将取消密码保护。\n之后若要启用密码保护，需要再次运行本程序。\n\n是否继续？"},
    {msg::kNoPasswordYet, "You have not set any valid password for your #DEV_NAME# yet !",
     "您尚未為 #DEV_NAME# 設定有效的密碼！", "您尚未为 #DEV_NAME# 设置有效的密码！"},
    {msg::kWriteProtected,
     "Your #DEV_NAME# is write-protected !\nPlease remove the write-protection then try again.",
     "您的 #DEV_NAME# 處於防寫狀態！\n請解除防寫後再試一次。", "您的 #DEV_NAME# 处于写保护状态！\n请解除写保护后再试一次。"},
    {msg::kPasswordsDiffer, "The two new passwords entered must be identical !\nPlease try again.",
     "兩次輸入的新密碼必須相同！\n請再試一次。", "两次输入的新密码必须相同！\n请再试一次。"},
    {msg::kWrongPassword, "Incorrect password !", "密碼錯誤！", "密码错误！"},
    {msg::kNoDevice, "No #DEV_NAME# found !", "找不到 #DEV_NAME#！", "找不到 #DEV_NAME#！"},
    {msg::kInitFailed, "#DEV_NAME# initialization fail !", "#DEV_NAME# 初始化失敗！", "#DEV_NAME# 初始化失败！"},
    {msg::kNotForThisDisk, "This program is not for your #DEV_NAME# !\"", "本程式不適用於您的 #DEV_NAME#！\"",
     "本程序不适用于您的 #DEV_NAME#！\""},
    {msg::kNoPasswordFeature, "Your #DEV_NAME# has no password feature enabled !",
     "您的 #DEV_NAME# 未啟用密碼功能！", "您的 #DEV_NAME# 未启用密码功能！"},
    {msg::kNoDriveLetter,
     "No proper drive letter(sucha as D:, E:...) is not assigned to your #DEV_NAME# !",
     "您的 #DEV_NAME# 沒有指定適當的磁碟機代號（例如 D:、E:...）！",
     "您的 #DEV_NAME# 没有分配适当的驱动器号（例如 D:、E:...）！"},
    {msg::kApply, "Apply", "套用", "应用"},
    {msg::kLockDevice, "Lock #DEV_NAME#", "鎖定 #DEV_NAME#", "锁定 #DEV_NAME#"},
    {msg::kLock, "Lock", "鎖定", "锁定"},
    {msg::kWrongVersion, "Incorrect device version !", "裝置版本不正確！", "设备版本不正确！"},
    {msg::kTriesExhausted,
     "You have entered wrong password for [over] 3 times !\nYou must re-plug your #DEV_NAME# otherwise it won't "
     "accept any password.",
     "您已輸入錯誤密碼超過 3 次！\n您必須重新插入 #DEV_NAME#，否則它不會再接受任何密碼。",
     "您已输入错误密码超过 3 次！\n您必须重新插入 #DEV_NAME#，否则它不会再接受任何密码。"},
    {msg::kNoPrivilege,
     "This program can not run because of no enough privileges .\n\nTo run this program with general user "
     "privilege please log on\nas an administrator account and run this program at least once.",
     "權限不足，本程式無法執行。\n\n若要以一般使用者權限執行本程式，\n請先以系統管理員帳號登入並至少執行本程式一次。",
     "权限不足，本程序无法运行。\n\n若要以普通用户权限运行本程序，\n请先以管理员账户登录并至少运行本程序一次。"},
    {msg::kNotRemovable, "Your #DEV_NAME# is not a removable drive and #PRO_NAME# can not work !",
     "您的 #DEV_NAME# 不是卸除式磁碟，#PRO_NAME# 無法運作！", "您的 #DEV_NAME# 不是可移动磁盘，#PRO_NAME# 无法工作！"},
    {msg::kNotRemovableAsk,
     "Your #DEV_NAME# is not a removable drive and #PRO_NAME# can not work .\n\nWould you like to configure it as a "
     "removable drive now ?",
     "您的 #DEV_NAME# 不是卸除式磁碟，#PRO_NAME# 無法運作。\n\n是否現在將它設定為卸除式磁碟？",
     "您的 #DEV_NAME# 不是可移动磁盘，#PRO_NAME# 无法工作。\n\n是否现在将它设置为可移动磁盘？"},
    {msg::kConfigured,
     "Configuration is complete.\nYou have to re-plug your #DEV_NAME# for the change to take effect.",
     "設定完成。\n您必須重新插入 #DEV_NAME# 變更才會生效。", "设置完成。\n您必须重新插入 #DEV_NAME# 更改才会生效。"},
    {msg::kSetAsHdd, "Set as HDD", "設為硬碟", "设为硬盘"},
    {msg::kSetAsHddAsk, "Are you sure you want to set your #DEV_NAME# as USB-HDD ?",
     "您確定要將 #DEV_NAME# 設為 USB 硬碟嗎？", "您确定要将 #DEV_NAME# 设为 USB 硬盘吗？"},
    {msg::kAbout, "About ", "關於 ", "关于 "},
    {msg::kLocked, "Locked", "已鎖定", "已锁定"},
    {msg::kUnlocked, "Unlocked", "已解鎖", "已解锁"},
    {msg::kNoPasswordSet, "No password set", "未設定密碼", "未设置密码"},
    {msg::kStatus, "Status", "狀態", "状态"},
    {msg::kPassword, "Password", "密碼", "密码"},
    {msg::kHint, "Hint", "提示", "提示"},
    {msg::kNewPassword, "New password", "新密碼", "新密码"},
    {msg::kConfirmPassword, "Confirm new password", "確認新密碼", "确认新密码"},
    {msg::kChangePassword, "Change password", "變更密碼", "更改密码"},
    {msg::kExit, "Exit", "結束", "退出"},
    {msg::kUnlockDevice, "Unlock #DEV_NAME#", "解鎖 #DEV_NAME#", "解锁 #DEV_NAME#"},
    {msg::kNotReady, "Your #DEV_NAME# is not ready ! Please re-plug it.", "您的 #DEV_NAME# 尚未就緒！請重新插入。",
     "您的 #DEV_NAME# 尚未就绪！请重新插入。"},
    {msg::kRemovableDisk, "Removable disk", "卸除式磁碟", "可移动磁盘"},
    {msg::kFloppyDrive, "3.5 Floppy drive", "3.5 磁碟機", "3.5 软盘驱动器"},
    {msg::kUsbDisk, "USB disk", "USB 磁碟", "USB 磁盘"},
    {msg::kOk, "OK", "確定", "确定"},
};

// There is no default case, so a compiler can warn when a language is added and not handled.
// English leaves the switch, which also makes it the result for a value outside the enum.
const char* Pick(const Entry& e, Language language) {
  switch (language) {
    case Language::TraditionalChinese: return e.traditional;
    case Language::SimplifiedChinese: return e.simplified;
    case Language::English: break;
  }
  return e.english;
}

// title and deviceName are indexed by LanguageIndex(), so their order must stay English,
// traditional, simplified.
struct BrandEntry {
  const char* marker;
  const char* title[3];
  const char* deviceName[3];
};

// The five rows; the build values add each row's customer line and web address.
constexpr BrandEntry kBrands[kBrandRows] = {
    {"", {"USB Flash Disk Password Utility", "USB 隨身碟密碼工具", "USB 闪存盘密码工具"},
     {"USB Flash Disk", "USB 隨身碟", "USB 闪存盘"}},
    {"BRASK", {"Corvane Password Utility", "Corvane 密碼工具", "Corvane 密码工具"}, {"Corvane", "Corvane", "Corvane"}},
    {"TKWE's Mossel case", {"Pelorin Password Utility", "Pelorin 密碼工具", "Pelorin 密码工具"},
     {"Pelorin", "Pelorin", "Pelorin"}},
    {"TRAVEN", {"Traven Pelorin Password Utility", "Traven Pelorin 密碼工具", "Traven Pelorin 密码工具"},
     {"Pelorin", "Pelorin", "Pelorin"}},
    {"ORB", {"ORB USB Disk Password Utility", "ORB USB 磁碟密碼工具", "ORB USB 磁盘密码工具"},
     {"ORB USB Disk", "ORB USB 磁碟", "ORB USB 磁盘"}},
};

constexpr const char* kVersionWord[3] = {"Version", "版本", "版本"};
// These have no message id and NoAdministratorText() returns them as they are: a placeholder
// written here would reach the user unreplaced.
constexpr const char* kNoAdministrator[3] = {
    ("Because you have no administrator privilege\nonly disk unlock function is available.\n\nPress OK to end the "
     "program."),
    "由於您沒有系統管理員權限，\n只能使用磁碟解鎖功能。\n\n請按「確定」結束程式。",
    "由于您没有管理员权限，\n只能使用磁盘解锁功能。\n\n请按“确定”结束程序。"};
// The generic row's web address, which stands for none.
constexpr std::string_view kNoLink = "no link";

// Relies on the enumerators counting from 0 in the order of the three-element arrays; a fourth
// language needs a fourth element in each of them first.
size_t LanguageIndex(Language language) { return static_cast<size_t>(language); }

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
  // negative, hence the unsigned char parameter.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Language LanguageOfLocale(std::string_view localeName) {
  const std::string name = Lower(localeName);
  // rfind from position 0 can match only at the start, so this is a prefix test; an empty name
  // fails it and gives English.
  if (name.rfind("zh", 0) != 0) return Language::English;
  // Both separators are listed because the name may come in either style: "zh_HK.UTF-8" is lowered
  // and matches "_hk", while "zh-Hant-HK" already matches "hant". "zh_CN" and a bare "zh" match
  // nothing and fall through to simplified.
  for (const char* traditional : {"hant", "_tw", "-tw", "_hk", "-hk", "_mo", "-mo"}) {
    if (name.find(traditional) != std::string::npos) return Language::TraditionalChinese;
  }
  return Language::SimplifiedChinese;
}

const std::vector<int>& MessageIds() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // Initialising a function's static is thread-safe.
  static const std::vector<int> ids = [] {
    std::vector<int> v;
    for (const Entry& e : kTable) v.push_back(e.id);
    std::sort(v.begin(), v.end());
    return v;
  }();
  return ids;
}

// Scans the table in order. The returned view points into a string literal, so it never dangles.
std::optional<std::string_view> FindMessage(Language language, int id) {
  for (const Entry& e : kTable) {
    if (e.id != id) continue;
    const char* text = Pick(e, language);
    // A string_view must not be built from a null pointer, so this check comes first.
    if (text == nullptr) return std::nullopt;
    return std::string_view(text);
  }
  return std::nullopt;
}

std::string NoAdministratorText(Language language) { return kNoAdministrator[LanguageIndex(language)]; }

// An impossible row gives an empty list here, while LoadBrand() falls back to row 1. Row 2 gives
// 304 to 308 and row 5 gives 319 to 323.
std::vector<int> BrandRowIds(int row) {
  if (row < 1 || row > kBrandRows) return {};
  if (row == 1) return {300, 301, 302, 303};
  const int first = 304 + (row - 2) * 5;
  return {first, first + 1, first + 2, first + 3, first + 4};
}

Brand LoadBrand(Language language, const platform::BuildValues& values) {
  uint32_t row = values.GetNumber("OemBrand", "Row", 1);
  // Covers 0 as well as numbers that are too high, which keeps the index row - 1 inside kBrands.
  if (row < 1 || row > static_cast<uint32_t>(kBrandRows)) row = 1;
  const BrandEntry& entry = kBrands[row - 1];
  const size_t lang = LanguageIndex(language);
  Brand brand;
  brand.marker = entry.marker;
  brand.title = entry.title[lang];
  brand.deviceName = entry.deviceName[lang];
  // The key uses the corrected row: Row=9 reads Customer1 and Web1, so the table row and the build
  // values match.
  const std::string key = std::to_string(row);
  const std::string customer = values.GetString("OemBrand", "Customer" + key);
  // An empty customer line leaves the text ending in the two line breaks.
  brand.aboutText = brand.title + " " + kVersionWord[lang] + " " + kVersion + "\n\n" + customer;
  std::string web = values.GetString("OemBrand", "Web" + key);
  // The match is exact and applies to each row, not just the generic one.
  if (web == kNoLink) web.clear();
  brand.webAddress = web;
  return brand;
}

std::string ReplacePlaceholders(std::string_view text, const Brand& brand) {
  static constexpr std::string_view kDevName = "#DEV_NAME#";
  static constexpr std::string_view kProName = "#PRO_NAME#";
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    // substr shortens its result at the end of the text, so a cut-off mark such as "#DEV_NAME"
    // compares unequal and is copied as text, without reading past the end.
    if (text.substr(at, kDevName.size()) == kDevName) {
      out += brand.deviceName;
      at += kDevName.size();
    } else if (text.substr(at, kProName.size()) == kProName) {
      out += brand.title;
      at += kProName.size();
    } else {
      // Copying byte by byte keeps multi-byte UTF-8 characters whole, since none of their bytes
      // can equal '#'.
      out += text[at++];
    }
  }
  return out;
}

std::string Texts::Message(int id) const {
  const auto raw = FindMessage(language_, id);
  if (!raw) return std::to_string(id);
  return ReplacePlaceholders(*raw, brand_);
}

}  // namespace zql::zqlpwd
