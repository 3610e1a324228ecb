// The password utility's texts: its message table in three languages, chosen from the user's
// locale, and the brand row the build shows (title, device name, about text, web address).
// Every text a box or control shows comes from here; an id a table lacks shows its number.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/build_values.h"

namespace zql::zqlpwd {

enum class Language { English, TraditionalChinese, SimplifiedChinese };

// By a locale name as the system gives it ("zh_TW", "zh-Hant-HK", "zh_CN.UTF-8", "de_DE"):
// Taiwan, Hong Kong, Macao and the Hant script take the traditional table, other Chinese the
// simplified one, everything else English.
Language LanguageOfLocale(std::string_view localeName);

// The message ids.
namespace msg {
constexpr int kLockWarning = 61204;
constexpr int kVolumeInUse = 61205;
constexpr int kClearWarning = 61208;
constexpr int kNoPasswordYet = 61211;
constexpr int kWriteProtected = 61212;
constexpr int kPasswordsDiffer = 61213;
constexpr int kWrongPassword = 61214;
constexpr int kNoDevice = 61215;
constexpr int kInitFailed = 61216;
constexpr int kNotForThisDisk = 61217;
constexpr int kNoPasswordFeature = 61218;
constexpr int kNoDriveLetter = 61219;
constexpr int kApply = 61220;
constexpr int kLockDevice = 61221;
constexpr int kLock = 61222;
constexpr int kWrongVersion = 61223;
constexpr int kTriesExhausted = 61224;
constexpr int kNoPrivilege = 61225;
constexpr int kNotRemovable = 61227;
constexpr int kNotRemovableAsk = 61228;
constexpr int kConfigured = 61229;
constexpr int kSetAsHdd = 61230;
constexpr int kSetAsHddAsk = 61231;
constexpr int kAbout = 61232;
constexpr int kLocked = 61234;
constexpr int kUnlocked = 61235;
constexpr int kNoPasswordSet = 61236;
constexpr int kStatus = 61237;
constexpr int kPassword = 61238;
constexpr int kHint = 61239;
constexpr int kNewPassword = 61240;
constexpr int kConfirmPassword = 61241;
constexpr int kChangePassword = 61242;
constexpr int kExit = 61243;
constexpr int kUnlockDevice = 61244;
constexpr int kNotReady = 61245;
constexpr int kRemovableDisk = 61246;
constexpr int kFloppyDrive = 61247;
constexpr int kUsbDisk = 61248;
constexpr int kOk = 61249;
}  // namespace msg

// Every id of the table, ascending.
const std::vector<int>& MessageIds();
// The raw text of `id` in `language`, placeholders left in; none when the table lacks it.
std::optional<std::string_view> FindMessage(Language language, int id);

// The text shown for a standard user whose disk only the unlock serves.
std::string NoAdministratorText(Language language);

constexpr int kBrandRows = 5;
constexpr int kFirstBrandId = 300;
struct Brand {
  std::string marker;
  std::string title;
  std::string deviceName;
  std::string aboutText;
  // Empty: none (the generic row's "no link" counts as none).
  std::string webAddress;
};
// The string-table ids of row `row` (1..5): the first row has no marker.
std::vector<int> BrandRowIds(int row);
// The row the build values' [OemBrand] Row names (1..5; out of range: the generic row 1), in
// `language`, with the build values' customer line and web address.
Brand LoadBrand(Language language, const platform::BuildValues& values);
// The program's version in the about text.
constexpr const char* kVersion = "1.11d";

// Every "#DEV_NAME#" becomes the device name and every "#PRO_NAME#" the title, in one pass over
// the text: what a replacement brings in is never looked at again.
std::string ReplacePlaceholders(std::string_view text, const Brand& brand);

// The table of one language with the brand's names filled in.
class Texts {
 public:
  Texts(Language language, Brand brand) : language_(language), brand_(std::move(brand)) {}
  // The text of `id`; an id the table lacks shows as its number.
  std::string Message(int id) const;
  const Brand& brand() const { return brand_; }
  Language language() const { return language_; }

 private:
  Language language_;
  Brand brand_;
};

}  // namespace zql::zqlpwd
