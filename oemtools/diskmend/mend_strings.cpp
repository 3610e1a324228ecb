/*
 * Holds the dialog's texts in three languages and looks them up by number. MendText picks one
 * table by language id and searches only that one, so a number missing from a Chinese table gives
 * an empty text and not the English one. The three tables therefore have to carry the same
 * numbers, and a new message goes into each of them.
 */
#include "oemtools/diskmend/mend_strings.h"

#include <map>

namespace zql::diskmend {

namespace {

using Table = std::map<int, const char*>;

// Built on the first call and kept until the program ends, so the returned reference stays valid;
// the language makes that first call safe between threads. Numbers 114 and 115 are also the values
// of configure_result::kFailed and kNoLetter, so renumbering them here has to be matched there.
const Table& English() {
  static const Table table = {
      {101, "&About DiskMend . . ."},
      {102, "Quorra Freelink Plus Sabrecase Media Format Utility"},
      {103, "Your media was damaged and not recoverable ! \nKeep using it may cause loss of data.\n\nPlease click Abort "
            "to stop Fix; \nClick Retry to continue; \nClick Ignore to continue without seeing this message.\n"},
      {105, "All the data will be erased!\nMake sure you already do the backup.\n\nWould you like to continue ?"},
      {106, "Disk is write-protected !\nPlease remove the write protection then try again."},
      {108, "This function is supported under Windows 98 only !"},
      {109, "No USB disk found !"},
      {112, "Incorrect device version !"},
      {113, "USB disk is not ready ! (no media or media error)"},
      {114, "Format failed !"},
      {115, "Fail to copy password utility or boot files because a proper drive letter(sucha as D:, E:...) is not "
            "assigned to your USB disk !"},
      {116, "Format is complete."},
      {117, "\nyour password is %s."},
      {118, "configure disk . . ."},
      {119, "copy system files . . ."},
      {120, "copy"},
      {121, "Stop"},
      {122, "Exit"},
      {123, "Disk is password-protected.\nContinue anyway ?"},
      {124, "This function is supported under Windows 98 only !"},
      // as the password utility says it when its helper driver cannot serve
      {126, "The device driver could not be started.\nPlease run the program as an administrator."},
  };
  return table;
}

// The same numbers as the English table. Text 117 must keep its single %s, where the password is
// put in, and the line breaks belong to the message layout.
const Table& Traditional() {
  static const Table table = {
      {101, "關於 DiskMend(&A) . . ."},
      {102, "Quorra Freelink Plus Sabrecase 媒體格式化工具"},
      {103, "您的媒體已損壞且無法修復！\n繼續使用可能會造成資料遺失。\n\n請按「中止」停止修復；\n按「重試」繼續；\n"
            "按「略過」繼續且不再顯示此訊息。\n"},
      {105, "所有資料都將被清除！\n請確定您已經備份。\n\n您要繼續嗎？"},
      {106, "磁碟有防寫保護！\n請解除防寫保護後再試一次。"},
      {108, "此功能僅在 Windows 98 下支援！"},
      {109, "找不到 USB 磁碟！"},
      {112, "裝置版本不正確！"},
      {113, "USB 磁碟尚未就緒！（沒有媒體或媒體錯誤）"},
      {114, "格式化失敗！"},
      {115, "無法複製密碼工具程式或開機檔案，因為您的 USB 磁碟沒有指定適當的磁碟機代號（例如 D:、E:...）！"},
      {116, "格式化完成。"},
      {117, "\n您的密碼是 %s。"},
      {118, "設定磁碟 . . ."},
      {119, "複製系統檔案 . . ."},
      {120, "複製"},
      {121, "停止"},
      {122, "結束"},
      {123, "磁碟有密碼保護。\n仍要繼續嗎？"},
      {124, "此功能僅在 Windows 98 下支援！"},
      {126, "無法啟動裝置驅動程式。\n請以系統管理員身分執行此程式。"},
  };
  return table;
}

// Kept apart from the traditional table because wording differs as well as characters. Text 103
// names the Abort, Retry and Ignore buttons, so its wording has to fit the buttons shown with it.
const Table& Simplified() {
  static const Table table = {
      {101, "关于 DiskMend(&A) . . ."},
      {102, "Quorra Freelink Plus Sabrecase 媒体格式化工具"},
      {103, "您的媒体已损坏且无法修复！\n继续使用可能会造成数据丢失。\n\n请单击“中止”停止修复；\n单击“重试”继续；\n"
            "单击“忽略”继续且不再显示此消息。\n"},
      {105, "所有数据都将被清除！\n请确认您已经备份。\n\n您要继续吗？"},
      {106, "磁盘有写保护！\n请解除写保护后再试一次。"},
      {108, "此功能仅在 Windows 98 下支持！"},
      {109, "找不到 USB 磁盘！"},
      {112, "设备版本不正确！"},
      {113, "USB 磁盘尚未就绪！（没有媒体或媒体错误）"},
      {114, "格式化失败！"},
      {115, "无法复制密码工具程序或启动文件，因为您的 USB 磁盘没有分配适当的盘符（例如 D:、E:...）！"},
      {116, "格式化完成。"},
      {117, "\n您的密码是 %s。"},
      {118, "配置磁盘 . . ."},
      {119, "复制系统文件 . . ."},
      {120, "复制"},
      {121, "停止"},
      {122, "退出"},
      {123, "磁盘有密码保护。\n仍要继续吗？"},
      {124, "此功能仅在 Windows 98 下支持！"},
      {126, "无法启动设备驱动程序。\n请以管理员身份运行此程序。"},
  };
  return table;
}

}  // namespace

// A language id other than the two Chinese ones gets English, so the default 1033 needs no case of
// its own.
std::string MendText(int languageId, int id) {
  const Table& table = languageId == language::kTraditionalChinese  ? Traditional()
                       : languageId == language::kSimplifiedChinese ? Simplified()
                                                                    : English();
  // An unknown number gives an empty string rather than an error, so a caller sees a mistyped id
  // only as a blank text.
  const auto it = table.find(id);
  return it == table.end() ? std::string() : std::string(it->second);
}

}  // namespace zql::diskmend
