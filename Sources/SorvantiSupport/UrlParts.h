#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvanti::url {

// The parts of an absolute URL with an authority that rules about origins look at. Texts are
// kept as written (no decoding, no case folding). A plain value; any thread.
struct Parts {
    std::string scheme;
    // An "@" in the authority: a user name, a password or both.
    bool hasUserInfo = false;
    // As written; an IP literal keeps its brackets.
    std::string host;
    // The digits after ":" (possibly none); absent without ":".
    std::optional<std::string> port;
    std::string path;
    bool hasQuery = false;
    bool hasFragment = false;

    bool operator==(const Parts&) const = default;
};

// Splits "scheme://authority[path][?query][#fragment]". None when there is no "://", the scheme
// is not a letter followed by letters, digits, "+", "-" or ".", the port holds anything but
// digits, an IP literal is not closed, or the text holds a character no URL may hold (white
// space, a control, a byte outside ASCII, one of `"<>\^`{|}`, or a "%" not followed by two
// hexadecimal digits). The host may be empty: callers decide whether they need one.
std::optional<Parts> parse(std::string_view text);

}  // namespace sorvanti::url
