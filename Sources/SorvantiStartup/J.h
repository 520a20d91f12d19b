#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "SorvantiStartup/Failure.h"

namespace sorvanti {

// The launcher's JSON value. Numbers keep their literal text; strings and keys compare and sort
// by their UTF-8 bytes. Immutable once built apart from the object setters; any thread may read.
class J {
public:
    enum class Kind { object, array, string, number, boolean, null };
    using Object = std::map<std::string, J>;
    using Array = std::vector<J>;

    J() : value_(nullptr) {}
    static J object(Object members = {});
    static J array(Array elements = {});
    static J string(std::string text);
    // `literal` is kept as written; the caller guarantees it is a JSON number.
    static J number(std::string literal);
    static J number(std::int64_t value);
    static J boolean(bool value);
    static J null() { return J(); }

    // Reads one strict document. Throws Failure: the "json_*" and "duplicate_key" codes, and
    // "json_string" also for an escape or UTF-8 sequence that JSON does not allow (a lone
    // surrogate). At most 41 levels and 16384 values.
    static J parse(std::string_view bytes);

    // Compact canonical text: sorted keys, no white space, solidus not escaped.
    std::string text() const;
    // The integer of a canonical integer literal within +-(2^53 - 1); Failure "json_integer".
    std::int64_t integer() const;
    // The number as a double when its literal reads as a finite one; none otherwise (also for a
    // value that is not a number).
    std::optional<double> finiteNumber() const;

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    bool isObject() const { return kind() == Kind::object; }
    bool isArray() const { return kind() == Kind::array; }
    bool isString() const { return kind() == Kind::string; }
    bool isNumber() const { return kind() == Kind::number; }

    // Null when the value is not of that kind.
    const Object* asObject() const { return std::get_if<Object>(&value_); }
    const Array* asArray() const { return std::get_if<Array>(&value_); }
    const std::string* asString() const;
    // The literal text of a number, null otherwise.
    const std::string* asNumber() const;
    const bool* asBoolean() const { return std::get_if<bool>(&value_); }

    // Member lookup on an object; null when absent or when this is not an object.
    const J* find(const std::string& key) const;
    // True when this is an object whose key set is exactly `keys`.
    bool hasExactKeys(std::initializer_list<std::string_view> keys) const;
    // Adds or replaces a member; the value must be an object (std::logic_error otherwise).
    void set(const std::string& key, J value);

    friend bool operator==(const J&, const J&) = default;

private:
    struct StringValue {
        std::string text;
        bool operator==(const StringValue&) const = default;
    };
    struct NumberValue {
        std::string literal;
        bool operator==(const NumberValue&) const = default;
    };
    using Value = std::variant<Object, Array, StringValue, NumberValue, bool, std::nullptr_t>;
    // Builds the alternative in place: moving a whole temporary variant in trips the compiler's
    // maybe-uninitialized analysis under the thread sanitizer.
    template <typename T, typename Argument>
    J(std::in_place_type_t<T> type, Argument&& argument) : value_(type, std::forward<Argument>(argument)) {}
    void write(std::string& out) const;

    Value value_;
    friend class JSONReader;
};

// The reader's state for one parse. Other components use J::parse.
class JSONReader {
public:
    explicit JSONReader(std::string_view bytes) : bytes_(bytes) {}
    J value(int depth);
    void space();
    std::string string();
    bool atEnd() const { return position_ >= bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
    std::size_t valuesBegun_ = 0;
};

// The string held by `value`; Failure "json_string" when it is absent or not a string.
const std::string& stringOf(const J* value);

// The member names of an object (empty for any other value).
std::set<std::string> keysOf(const J& object);

// The member `key` of an object; null when it is absent or `object` is not an object.
J memberOrNull(const J& object, const std::string& key);

// True when `value` is present and is the number written exactly "1".
bool isSchemaOne(const J* value);

// Appends `text` as a JSON string literal with the canonical escapes.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace sorvanti
