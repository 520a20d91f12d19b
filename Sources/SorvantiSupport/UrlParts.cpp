/*
 * Splits an absolute URL by narrowing views of the text and copying out the pieces. The character
 * check covers the whole text first; then the scheme, authority, user info, host and port are cut,
 * and the fragment and query are taken off the tail to leave the path. Nothing is decoded.
 */
#include "SorvantiSupport/UrlParts.h"

#include <algorithm>

namespace sorvanti::url {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unreserved, reserved and "%" characters (RFC 3986); "%" must start an escape.
bool holdsOnlyURLCharacters(std::string_view text) {
    static constexpr std::string_view punctuation = "-._~:/?#[]@!$&'()*+,;=%";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!isLetter(c) && !isDigit(c) && punctuation.find(c) == std::string_view::npos) return false;
        // In "a%4" the sign is at index 1, and 1 + 2 reaches the size 3, so the text is refused
        // before a read past its end.
        if (c == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
    if (!holdsOnlyURLCharacters(text)) return std::nullopt;
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    Parts parts;
    parts.scheme = std::string(text.substr(0, separator));
    if (!isLetter(parts.scheme.front()) ||
        !std::all_of(parts.scheme.begin(), parts.scheme.end(),
                     [](char c) { return isLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(separator + 3);
    // The authority is cut off before the search for "@", so one in the path is not user info:
    // "a/b@c" after the separator gives host "a".
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The last "@" ends the user info: "u@v@h" gives host "h".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        parts.hasUserInfo = true;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Colons inside the brackets belong to the address, so the bracket decides the cut:
        // "[::1]:80" gives host "[::1]" and port "80".
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (port) {
        // An empty port passes this test, so "h:" yields an empty string while "h" yields no port.
        if (!std::all_of(port->begin(), port->end(), isDigit)) return std::nullopt;
        parts.port = std::string(*port);
    }
    if (host.find_first_of("[]") != std::string_view::npos && !host.starts_with('[')) return std::nullopt;
    parts.host = std::string(host);
    // The fragment must go first because it may hold a question mark: "/p#a?b" has a fragment but
    // no query.
    if (const auto hash = tail.find('#'); hash != std::string_view::npos) {
        parts.hasFragment = true;
        tail = tail.substr(0, hash);
    }
    if (const auto question = tail.find('?'); question != std::string_view::npos) {
        parts.hasQuery = true;
        tail = tail.substr(0, question);
    }
    parts.path = std::string(tail);
    return parts;
}

}  // namespace sorvanti::url
