#pragma once

#include "SorvantiSupport/Error.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The one JSON layer of the code base. Documents are built as JsonValue, written only with
// writeJson and read only through JsonValueReader / JsonObjectReader; nothing else calls dump()
// or get<>(). Keys compare and sort by their UTF-8 bytes.
namespace sorvanti {

// A JSON value to build a document with the nlohmann API:
//   JsonValue document = JsonValue::object();
//   document["schemaVersion"] = 1;
//   document["tracks"] = JsonValue::array();
//   document["tracks"].push_back("a.caf");
// Optional values are left out with setIfPresent, never written as null (unless a document
// says so, then assign nullptr).
using JsonValue = nlohmann::json;

// Deepest nesting of arrays and objects a parsed document may have.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Failures of the JSON layer. The payload says where:
// - invalidSyntax: the 1-based position of the byte at which parsing failed (the input's
//   length when it ended too early);
// - every other case: the path of the value concerned, "" for the top-level value, object
//   members joined by "." and array elements as "[index]" ("tracks[2].gain"); for missingKey,
//   unexpectedKey and duplicateKey the path ends with the key itself.
// Components usually map errorCase() into their own error and may keep path() as detail.
class JsonError : public Error {
public:
    SORVANTI_ERROR_CASES(JsonError,
                         invalidSyntax,  // not one complete JSON text (incl. trailing bytes)
                         invalidUTF8,    // bytes to parse, or a string/key to write, not UTF-8
                         duplicateKey,   // an object holds the same key twice
                         tooDeep,        // nesting deeper than kJsonMaxDepth
                         wrongType,      // not the requested JSON type (1.0 is not an integer)
                         outOfRange,     // a number outside the requested range
                         missingKey,     // a required key is absent
                         unexpectedKey,  // a key outside an exact key set
                         nonFinite)      // NaN or an infinity given to the writer
    const std::string& path() const noexcept { return payload(); }
};

// ---- Writing ----

enum class JsonStyle {
    compact,  // no white space at all, no trailing line feed
    pretty,   // one member or element per line, two-space indent, "key": value, no trailing line feed
};

enum class JsonSlashes {
    raw,      // "/" written as is (the default of every document unless it says otherwise)
    escaped,  // "/" written as "\/"
};

// Writes `value` with keys sorted by UTF-8 bytes at every level. Integers are decimal; a double
// holding an integral value has no fraction ("2"); other doubles take the shortest text that
// reads back to the same double ("0.1", "1e-07"); -0.0 keeps its sign as "-0" (which the
// readers below take as the integer 0). Strings escape \" \\ \b \f \n \r \t, the other
// characters below U+0020 as \u00xx (lower-case hex), and keep everything else as raw UTF-8
// (DEL and U+2028 included). Throws JsonError nonFinite (NaN, infinity), invalidUTF8 (a string
// or key), wrongType (a binary or discarded value). Thread-safe for values nobody changes.
std::string writeJson(const JsonValue& value, JsonStyle style = JsonStyle::compact,
                      JsonSlashes slashes = JsonSlashes::raw);

// Sets object[key] when `value` holds one; otherwise leaves the key out.
template <typename T>
void setIfPresent(JsonValue& object, const std::string& key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// ---- Texts for people ----

// `text` as one JSON string, quotes included, in writeJson's bytes: a key `a<line feed>b` gives
// "a\nb" with its quotes. A message that names something from outside (a key of a file, a path)
// quotes it so, and no text can break the message's line or pass for the message's own words.
// Each byte that is not UTF-8 is written as U+FFFD first, so it never throws.
std::string jsonQuoted(std::string_view text);

// `line` fit to print as one line of a terminal or a log: every control character (category
// Cc: below U+0020, DEL, U+0080-U+009F) written as a JSON escape ("\n", "\u001b", "\u007f",
// "\u0085") and each byte that is not UTF-8 as U+FFFD. Everything else, backslashes included,
// is kept, so what jsonQuoted wrote is not escaped twice. The last step before a program prints
// a free-form text as a line.
std::string printableLine(std::string_view line);

// ---- Reading ----

// Parses one complete JSON text strictly: well-formed UTF-8 only (invalidUTF8), RFC 8259 syntax
// without comments and nothing but white space after the value, read to the input's full
// length (invalidSyntax; a NUL byte is never white space and ends nothing; a leading UTF-8
// byte order mark is skipped), no key twice in any object (duplicateKey), nesting at most
// kJsonMaxDepth (tooDeep). A "\u" escape of a lone surrogate is invalidSyntax. An integer
// literal beyond the 64-bit range is kept as a double (so integer getters call it wrongType).
// Throws JsonError.
JsonValue parseJson(std::string_view bytes);

class JsonObjectReader;

// Read access to one value of a document, with getters that accept exactly one JSON type and
// throw JsonError (wrongType, outOfRange) with this value's path otherwise. Copies share the
// document, which is immutable: readers may be used from any thread.
class JsonValueReader {
public:
    // Takes `document` as the top-level value (path "").
    explicit JsonValueReader(JsonValue document);
    // parseJson, then read the result.
    static JsonValueReader parse(std::string_view bytes);

    const std::string& path() const noexcept { return path_; }
    // The value itself, e.g. to copy it into another document.
    const JsonValue& json() const noexcept { return *value_; }
    bool isNull() const noexcept { return value_->is_null(); }

    std::string string() const;
    // Integers: only a JSON integer (no fraction, no exponent) within both T's range and
    // [min, max]; 1.0 and 1.5 are wrongType, a value outside is outOfRange.
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    T integer(T min = std::numeric_limits<T>::min(), T max = std::numeric_limits<T>::max()) const {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(signedInteger(min, max));
        } else {
            return static_cast<T>(unsignedInteger(min, max));
        }
    }
    std::int64_t int64(std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max()) const {
        return integer<std::int64_t>(min, max);
    }
    std::uint64_t uint64(std::uint64_t min = 0,
                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
        return integer<std::uint64_t>(min, max);
    }
    std::int32_t int32(std::int32_t min = std::numeric_limits<std::int32_t>::min(),
                       std::int32_t max = std::numeric_limits<std::int32_t>::max()) const {
        return integer<std::int32_t>(min, max);
    }
    // Any JSON number (integer or not) as a double within [min, max].
    double number(double min = std::numeric_limits<double>::lowest(),
                  double max = std::numeric_limits<double>::max()) const;
    // Only true or false.
    bool boolean() const;
    JsonObjectReader object() const;
    // The elements in order, each with path "<path>[index]".
    std::vector<JsonValueReader> array() const;

private:
    friend class JsonObjectReader;
    JsonValueReader(std::shared_ptr<const JsonValue> root, const JsonValue* value, std::string path);
    std::int64_t signedInteger(std::int64_t min, std::int64_t max) const;
    std::uint64_t unsignedInteger(std::uint64_t min, std::uint64_t max) const;
    [[noreturn]] void fail(JsonError::Case errorCase) const;

    std::shared_ptr<const JsonValue> root_;
    const JsonValue* value_;
    std::string path_;
};

// Read access to one JSON object. Each getter reads one member; a required getter throws
// missingKey (path "<path>.<key>") when the key is absent, and a present member of the wrong
// type or range throws as the value getters do. "Optional" getters return nullopt when the key
// is absent or its value is null.
//
// Key-set modes: "required keys, unknown keys ignored" needs nothing beyond the getters; an
// "exact key set" document also calls requireExactKeys first.
class JsonObjectReader {
public:
    // Takes `document` as the top-level value; throws wrongType unless it is an object.
    explicit JsonObjectReader(JsonValue document);
    // parseJson, then require an object.
    static JsonObjectReader parse(std::string_view bytes);

    const std::string& path() const noexcept { return self_.path(); }
    const JsonValue& json() const noexcept { return self_.json(); }

    // Exact key set: throws missingKey for the first key of `required` (in the order given)
    // that is absent, then unexpectedKey for the first present key (in byte order) that is in
    // neither list. Optional keys may be absent or null.
    void requireExactKeys(std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional = {}) const;

    // True when the key is present, even with null.
    bool contains(std::string_view key) const;
    // The keys in byte order.
    std::vector<std::string> keys() const;
    std::size_t size() const noexcept { return self_.json().size(); }

    JsonValueReader value(std::string_view key) const;
    std::optional<JsonValueReader> optionalValue(std::string_view key) const;

    std::string string(std::string_view key) const { return value(key).string(); }
    std::optional<std::string> optionalString(std::string_view key) const;

    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    T integer(std::string_view key, T min = std::numeric_limits<T>::min(),
              T max = std::numeric_limits<T>::max()) const {
        return value(key).integer<T>(min, max);
    }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    std::optional<T> optionalInteger(std::string_view key, T min = std::numeric_limits<T>::min(),
                                     T max = std::numeric_limits<T>::max()) const {
        if (auto member = optionalValue(key)) return member->integer<T>(min, max);
        return std::nullopt;
    }
    std::int64_t int64(std::string_view key,
                       std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max()) const {
        return integer<std::int64_t>(key, min, max);
    }
    std::optional<std::int64_t> optionalInt64(
        std::string_view key, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
        std::int64_t max = std::numeric_limits<std::int64_t>::max()) const {
        return optionalInteger<std::int64_t>(key, min, max);
    }
    std::uint64_t uint64(std::string_view key, std::uint64_t min = 0,
                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
        return integer<std::uint64_t>(key, min, max);
    }
    std::optional<std::uint64_t> optionalUInt64(
        std::string_view key, std::uint64_t min = 0,
        std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const {
        return optionalInteger<std::uint64_t>(key, min, max);
    }
    std::int32_t int32(std::string_view key,
                       std::int32_t min = std::numeric_limits<std::int32_t>::min(),
                       std::int32_t max = std::numeric_limits<std::int32_t>::max()) const {
        return integer<std::int32_t>(key, min, max);
    }
    std::optional<std::int32_t> optionalInt32(
        std::string_view key, std::int32_t min = std::numeric_limits<std::int32_t>::min(),
        std::int32_t max = std::numeric_limits<std::int32_t>::max()) const {
        return optionalInteger<std::int32_t>(key, min, max);
    }

    double number(std::string_view key, double min = std::numeric_limits<double>::lowest(),
                  double max = std::numeric_limits<double>::max()) const {
        return value(key).number(min, max);
    }
    std::optional<double> optionalNumber(std::string_view key,
                                         double min = std::numeric_limits<double>::lowest(),
                                         double max = std::numeric_limits<double>::max()) const;

    bool boolean(std::string_view key) const { return value(key).boolean(); }
    std::optional<bool> optionalBoolean(std::string_view key) const;

    JsonObjectReader object(std::string_view key) const;
    std::optional<JsonObjectReader> optionalObject(std::string_view key) const;

    std::vector<JsonValueReader> array(std::string_view key) const { return value(key).array(); }
    std::optional<std::vector<JsonValueReader>> optionalArray(std::string_view key) const;

private:
    friend class JsonValueReader;
    explicit JsonObjectReader(JsonValueReader self);
    std::string memberPath(std::string_view key) const;

    JsonValueReader self_;
};

}  // namespace sorvanti
