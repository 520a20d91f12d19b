// The on-site procedure text of a site-setup plan (InstallationPlan::instructions).
#include <string>
#include <vector>

#include "SorvantiDelivery/Installation/InstallationPlan.h"

namespace sorvanti {
namespace {

// Stands in for an unrecognized mode or channel, an absent network name and an empty recipient
// list, so each line of the text still shows a value.
const char* const undecided = "未定";

std::string modeLabel(const std::string& mode) {
    if (mode == "ethernet") return "有線LAN";
    if (mode == "wifi") return "Wi-Fi";
    return undecided;
}

std::string channelLabel(const std::string& channel) {
    if (channel == "dashboard") return "管理画面のみ";
    if (channel == "email") return "メール候補のみ・送信なし";
    return undecided;
}

// A JSON string literal whose only escapes are the quote, the backslash and the slash: the
// plan's validation has already refused every control and format character.
std::string quotedSSID(const std::optional<std::string>& ssid) {
    // Only an absent name is undecided; a present but empty one would come out as a pair of
    // quotes.
    if (!ssid) return undecided;
    std::string quoted = "\"";
    // Going byte by byte is sound for UTF-8, because bytes of multi-byte characters are 0x80 or
    // higher and cannot equal one of these three ASCII characters. For example, a/b becomes "a\/b"
    // with its quotes.
    for (const char c : *ssid) {
        if (c == '"' || c == '\\' || c == '/') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string recipientList(const std::vector<std::string>& recipients) {
    if (recipients.empty()) return undecided;
    std::string list;
    for (const std::string& recipient : recipients) {
        if (!list.empty()) list += ", ";
        list += recipient;
    }
    return list;
}

}  // namespace

// Collects the lines first and joins them at the end, so the optional values need no newline
// handling of their own.
std::string InstallationPlan::instructions() const {
    std::vector<std::string> lines = {
        "Quenmarsh BGM 導入設定・現場手順（計画のみ）",
        "施設: " + hotelID,
        "Mac: " + deviceID,
        "保存版: " + std::to_string(version) + "（0は未保存）",
        "設定の保存と受信は、現場での実施・受入の証明ではありません。",
        "接続方法: " + modeLabel(document.network.mode),
        "主Wi-Fi名: " + quotedSSID(document.network.primarySSID),
        "予備Wi-Fi名: " + quotedSSID(document.network.backupSSID),
        "通知: " + channelLabel(document.notifications.channel),
        "メール候補: " + recipientList(document.notifications.recipients),
        "",
    };
    // Numbering follows the order of the steps and starts at 1. With no steps, the two blank lines
    // around this block stand next to each other.
    for (std::size_t index = 0; index < steps.size(); ++index) {
        lines.push_back(std::to_string(index + 1) + ". " + steps[index].text);
    }
    lines.push_back("");
    lines.push_back("パスワードは現場のMacで入力してください。");
    lines.push_back("");
    std::string text;
    // The newline goes before each line except the first, so the text ends without one.
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) text.push_back('\n');
        text += lines[index];
    }
    return text;
}

}  // namespace sorvanti
