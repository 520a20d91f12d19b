/*
 * Turns a path into URL text in one pass over the bytes of its absolute form: bytes a URL path may
 * hold are copied, and the others become "%" and two hex digits.
 */
#include "SorvantiSupport/FileURL.h"

#include <string_view>

namespace sorvanti {
namespace {

bool keptInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string fileURLString(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const std::string absolute = path.is_absolute() ? path.native() : std::filesystem::absolute(path).native();
    std::string text = "file://";
    text.reserve(text.size() + absolute.size());
    for (const char byte : absolute) {
        // Unsigned, so that a byte from 0x80 up cannot become a negative index into hex: 0xC3
        // gives "%C3".
        const auto c = static_cast<unsigned char>(byte);
        if (keptInPath(c)) {
            text += byte;
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 0x0F];
        }
    }
    return text;
}

}  // namespace sorvanti
