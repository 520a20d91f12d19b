/*
 * Reads strict JSON text into J values and writes them back as compact canonical text. J::parse
 * drives one JSONReader: value() recurses through containers, string() finds the end of a string
 * literal and passes its body to decodeString, and numbers are checked but kept as text. The
 * reader's position and count of values are the state of a parse, and a refusal leaves by throwing
 * Failure. Writing runs the other way, with J::write walking the tree and appending to one string.
 * Since numbers stay literal, equality follows the spelling: 1 and 1.0 are different values.
 */
#include "SorvantiStartup/J.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace sorvanti {

namespace {

// Bounds the recursion of JSONReader::value. The outermost value has depth 0 and only a depth
// above 40 is refused.
constexpr int maximumDepth = 40;
constexpr std::size_t maximumValues = 16384;
// This is 2^53 - 1. Up to this magnitude a double holds each integer exactly and no neighbouring
// integer rounds onto it.
constexpr std::int64_t maximumSafeInteger = 9007199254740991;

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Only gathers a run of bytes; their order is judged by isNumberLiteral. Thus 1-2 is collected
// whole and refused as one bad number.
bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The JSON number grammar, checked by hand: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumberLiteral(std::string_view s) {
    std::size_t i = 0;
    // Moves i past a run of digits and returns its length, so 0 means that required digits are
    // missing.
    auto digits = [&] {
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - start;
    };
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    // A leading zero stands alone. For 012 the scan stops at i = 1, finds neither a point nor an
    // exponent, and fails the size test at the end.
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        digits();
    } else {
        return false;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

std::optional<double> finiteDouble(const std::string& literal) {
    // The decimal point strtod expects depends on the locale, so a fixed C locale keeps 1.5
    // readable whatever the process has set. It is created on the first call and kept for the life
    // of the process.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    double value = strtod_l(literal.c_str(), &end, cLocale);
    // The whole literal must be consumed. 1e999 overflows to infinity and gives none, while 1e-999
    // underflows to a finite value and passes.
    if (end != literal.c_str() + literal.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first byte carries the top bits and each later byte six more. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC. The caller must keep out lone
// surrogates and scalars above 0x10FFFF, since nothing here tests for them.
void appendUTF8(std::string& out, std::uint32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t length = 0;
    // The smallest scalar that needs this many bytes. It exposes overlong forms: E0 80 80 decodes
    // to 0, which is below 0x800.
    std::uint32_t minimum = 0;
    std::uint32_t scalar = 0;
    // C0 and C1 could only begin overlong forms, bytes from 80 to BF only continue a sequence, and
    // bytes above F4 would pass 0x10FFFF, so none of them may lead.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2; minimum = 0x80; scalar = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3; minimum = 0x800; scalar = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4; minimum = 0x10000; scalar = b0 & 0x07;
    } else {
        return 0;
    }
    // Must come before the loop, which reads the later bytes without a bounds check of its own.
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        scalar = (scalar << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte alone cannot settle the range: F4 90 80 80 decodes to 0x110000, and ED A0 80
    // to the surrogate 0xD800.
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return 0;
    return length;
}

// Decodes the body of a string literal (between the quotation marks) by RFC 8259. A string it
// refuses is reported like a cut-off one, so that every reader's promise of Failure codes holds.
std::string decodeString(std::string_view body) {
    std::string out;
    // Decoding never lengthens the text: a six-byte escape gives at most three bytes and a
    // twelve-byte surrogate pair gives four.
    out.reserve(body.size());
    std::size_t i = 0;
    // Takes the index of the first hex digit and leaves i alone; the caller steps over the digits.
    auto readHex4 = [&](std::size_t at) -> std::uint32_t {
        if (at + 4 > body.size()) throw Failure("json_string");
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int h = hexValue(body[at + k]);
            if (h < 0) throw Failure("json_string");
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        return v;
    };
    while (i < body.size()) {
        char c = body[i];
        // Unescaped text is copied one whole UTF-8 sequence at a time. Raw control bytes cannot
        // arrive here, because JSONReader::string has refused them.
        if (c != '\\') {
            std::size_t length = utf8SequenceLength(body, i);
            if (length == 0) throw Failure("json_string");
            out.append(body.substr(i, length));
            i += length;
            continue;
        }
        if (i + 1 >= body.size()) throw Failure("json_string");
        char e = body[i + 1];
        // From here i is just past the escape letter, which for a u escape is its first hex digit.
        i += 2;
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t unit = readHex4(i);
                i += 4;
                // A low surrogate is valid only as the second half of a pair, and the branch below
                // consumes it there.
                if (unit >= 0xDC00 && unit <= 0xDFFF) throw Failure("json_string");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (i + 1 >= body.size() || body[i] != '\\' || body[i + 1] != 'u') {
                        throw Failure("json_string");
                    }
                    // i stands on the backslash of the second escape, so its digits begin two
                    // bytes on and the whole escape is six bytes long.
                    std::uint32_t low = readHex4(i + 2);
                    if (low < 0xDC00 || low > 0xDFFF) throw Failure("json_string");
                    i += 6;
                    // Each half supplies ten bits above 0x10000. For D83D DE00 that is 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUTF8(out, unit);
                break;
            }
            default:
                throw Failure("json_string");
        }
    }
    return out;
}

}  // namespace

J J::object(Object members) { return J(std::in_place_type<Object>, std::move(members)); }
J J::array(Array elements) { return J(std::in_place_type<Array>, std::move(elements)); }
J J::string(std::string text) { return J(std::in_place_type<StringValue>, StringValue{std::move(text)}); }
J J::number(std::string literal) { return J(std::in_place_type<NumberValue>, NumberValue{std::move(literal)}); }
J J::number(std::int64_t value) { return number(std::to_string(value)); }
std::optional<double> J::finiteNumber() const {
    const std::string* literal = asNumber();
    return literal ? finiteDouble(*literal) : std::nullopt;
}

J J::boolean(bool value) { return J(std::in_place_type<bool>, value); }

const std::string* J::asString() const {
    const auto* s = std::get_if<StringValue>(&value_);
    return s ? &s->text : nullptr;
}

const std::string* J::asNumber() const {
    const auto* n = std::get_if<NumberValue>(&value_);
    return n ? &n->literal : nullptr;
}

const J* J::find(const std::string& key) const {
    const Object* members = asObject();
    if (!members) return nullptr;
    auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

bool J::hasExactKeys(std::initializer_list<std::string_view> keys) const {
    const Object* members = asObject();
    if (!members || members->size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (members->find(std::string(key)) == members->end()) return false;
    }
    return true;
}

void J::set(const std::string& key, J value) {
    Object* members = std::get_if<Object>(&value_);
    if (!members) throw std::logic_error("J::set on a value that is not an object");
    (*members)[key] = std::move(value);
}

J J::parse(std::string_view bytes) {
    JSONReader reader(bytes);
    J result = reader.value(0);
    // value() stops right after the document's last byte, so trailing white space is skipped first
    // and whatever still remains is an error.
    reader.space();
    if (!reader.atEnd()) throw Failure("json_trailing");
    return result;
}

std::int64_t J::integer() const {
    const std::string* literal = asNumber();
    if (!literal) throw Failure("json_integer");
    std::int64_t value = 0;
    const char* first = literal->data();
    const char* last = first + literal->size();
    auto [end, error] = std::from_chars(first, last, value);
    // The round trip through to_string refuses spellings that from_chars accepts, such as -0,
    // which reads as 0 and prints as 0. Literals like 1.0 or 1e3 fail earlier, since from_chars
    // stops before their end.
    if (error != std::errc() || end != last || std::to_string(value) != *literal ||
        value > maximumSafeInteger || value < -maximumSafeInteger) {
        throw Failure("json_integer");
    }
    return value;
}

// The result refers into *value, so it must not outlive that J or be used after the J is changed.
const std::string& stringOf(const J* value) {
    const std::string* text = value ? value->asString() : nullptr;
    if (!text) throw Failure("json_string");
    return *text;
}

std::set<std::string> keysOf(const J& object) {
    std::set<std::string> keys;
    if (const J::Object* members = object.asObject()) {
        for (const auto& member : *members) keys.insert(member.first);
    }
    return keys;
}

// Returns a copy. A member that is absent and one that is explicitly null look the same to the
// caller; use find() to tell them apart.
J memberOrNull(const J& object, const std::string& key) {
    const J* value = object.find(key);
    return value ? *value : J::null();
}

bool isSchemaOne(const J* value) { return value && *value == J::number("1"); }

void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        // Plain char may be signed, and then UTF-8 bytes from 0x80 up would be negative and be
        // taken for control characters below.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (u < 0x20) {
                    // Two digits are enough because u is below 0x20: 0x1F gives hex[1] and
                    // hex[15], written as 001f after the u.
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// The dereferences hold because kind() has just named the stored alternative, which requires Kind
// to list its members in the order of the variant. Object members come out sorted because std::map
// iterates in key order.
void J::write(std::string& out) const {
    switch (kind()) {
        case Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : *asObject()) {
                if (!first) out.push_back(',');
                first = false;
                appendJSONString(out, key);
                out.push_back(':');
                member.write(out);
            }
            out.push_back('}');
            break;
        }
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const J& element : *asArray()) {
                if (!first) out.push_back(',');
                first = false;
                element.write(out);
            }
            out.push_back(']');
            break;
        }
        case Kind::string: appendJSONString(out, *asString()); break;
        case Kind::number: out += *asNumber(); break;
        case Kind::boolean: out += *asBoolean() ? "true" : "false"; break;
        case Kind::null: out += "null"; break;
    }
}

std::string J::text() const {
    std::string out;
    write(out);
    return out;
}

void JSONReader::space() {
    while (position_ < bytes_.size() && isSpace(bytes_[position_])) ++position_;
}

// Finds the closing quotation mark on the raw bytes first and decodes afterwards. It serves object
// keys as well as string values.
std::string JSONReader::string() {
    space();
    if (atEnd() || bytes_[position_] != '"') throw Failure("json_string");
    std::size_t start = position_ + 1;
    std::size_t i = start;
    while (true) {
        if (i >= bytes_.size()) throw Failure("json_string");
        char c = bytes_[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= bytes_.size()) throw Failure("json_escape");
            // Stepping over the escaped byte keeps an escaped quotation mark from ending the
            // string. Whether the escape is a valid one is left to decodeString.
            i += 2;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) throw Failure("json_control");
        ++i;
    }
    position_ = i + 1;
    return decodeString(bytes_.substr(start, i - start));
}

// Reads one value and leaves the position just behind it, with any following white space unread.
// Callers skip that themselves before they look for a separator.
J JSONReader::value(int depth) {
    // Containers count as well as their elements, but keys do not: [1,2] begins three values.
    ++valuesBegun_;
    if (depth > maximumDepth || valuesBegun_ > maximumValues) throw Failure("json_budget");
    space();
    if (atEnd()) throw Failure("json_eof");
    char c = bytes_[position_];
    if (c == '"') return J::string(string());
    if (c == '[') {
        ++position_;
        space();
        J::Array elements;
        // The empty array needs its own exit because the loop demands a value first. That is also
        // why [1,] is refused: after the comma value() meets the bracket and throws json_number.
        if (!atEnd() && bytes_[position_] == ']') {
            ++position_;
            return J::array(std::move(elements));
        }
        while (true) {
            elements.push_back(value(depth + 1));
            space();
            if (atEnd()) throw Failure("json_array");
            char next = bytes_[position_];
            ++position_;
            if (next == ']') return J::array(std::move(elements));
            if (next != ',') throw Failure("json_array");
        }
    }
    if (c == '{') {
        ++position_;
        space();
        J::Object members;
        if (!atEnd() && bytes_[position_] == '}') {
            ++position_;
            return J::object(std::move(members));
        }
        while (true) {
            std::string key = string();
            // Compares decoded keys, so a key written plainly and the same key written with
            // escapes collide. Testing here refuses the document before the second value is read;
            // emplace alone would silently keep the first.
            if (members.contains(key)) throw Failure("duplicate_key");
            space();
            if (atEnd() || bytes_[position_] != ':') throw Failure("json_colon");
            ++position_;
            J member = value(depth + 1);
            members.emplace(std::move(key), std::move(member));
            space();
            if (atEnd()) throw Failure("json_object");
            char next = bytes_[position_];
            ++position_;
            if (next == '}') return J::object(std::move(members));
            if (next != ',') throw Failure("json_object");
        }
    }
    if (c == 't' || c == 'f' || c == 'n') {
        std::string_view rest = bytes_.substr(position_);
        // Nothing checks the byte after the word here. In truex the x is left over, and the
        // enclosing container or J::parse refuses it.
        if (rest.starts_with("true")) {
            position_ += 4;
            return J::boolean(true);
        }
        if (rest.starts_with("false")) {
            position_ += 5;
            return J::boolean(false);
        }
        if (rest.starts_with("null")) {
            position_ += 4;
            return J::null();
        }
        throw Failure("json_literal");
    }
    // Whatever matched no earlier branch lands here, stray punctuation included; that gives an
    // empty literal and json_number.
    std::size_t start = position_;
    while (position_ < bytes_.size() && isNumberByte(bytes_[position_])) ++position_;
    std::string literal(bytes_.substr(start, position_ - start));
    if (literal.empty() || !isNumberLiteral(literal)) throw Failure("json_number");
    // The double is used only for this test. The value stored is the literal, so no digits are
    // lost to rounding.
    if (!finiteDouble(literal)) throw Failure("json_nonfinite");
    return J::number(std::move(literal));
}

}  // namespace sorvanti
