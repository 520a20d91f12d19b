/*
 * Parses strict JSON, writes it, and reads typed values out of a parsed document. Input is checked
 * as UTF-8, then the library's parser sends events to a builder that grows the tree and keeps the
 * first error, which parseJson throws. The readers share ownership of one constant document and
 * carry the path of their value, so a failed check can say where it happened. The writer walks a
 * value recursively with a stack of steps that serves both the indentation and the error path.
 */
#include "SorvantiSupport/Json.h"

#include "SorvantiSupport/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace sorvanti {
namespace {

// ---- Writer ----

// The escape of one character the writer does not keep as it is: \" \\ \/ and the controls
// below U+0020 (short forms where JSON has them), and any other character up to U+00FF as \u00xx
// in lower-case hex.
void appendEscape(std::string& out, unsigned char character) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (character) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '/': out += "\\/"; break;
        default:
            out += "\\u00";
            out += kHex[character >> 4];
            out += kHex[character & 0x0F];
    }
}

// One level of the writer's position, rendered into a path only when writing fails.
struct WriteStep {
    // Points at the key inside the object being written, which must stay unchanged meanwhile; null
    // marks an array step, which uses the index.
    const std::string* key = nullptr;
    std::size_t index = 0;
};

// Keys are joined with dots and indexes are not: key "a", index 2, key "b" gives "a[2].b". No
// steps give "", the top level.
std::string renderPath(const std::vector<WriteStep>& steps) {
    std::string path;
    for (const WriteStep& step : steps) {
        if (step.key) {
            if (!path.empty()) path += '.';
            path += *step.key;
        } else {
            path += '[' + std::to_string(step.index) + ']';
        }
    }
    return path;
}

// Meant for one document: write appends to the text and take moves it out. Steps are pushed and
// popped in pairs, so the stack is empty again after a complete write.
class Writer {
public:
    Writer(JsonStyle style, JsonSlashes slashes) : pretty_(style == JsonStyle::pretty), escapeSlashes_(slashes == JsonSlashes::escaped) {}

    void write(const JsonValue& value) {
        // The get_ref calls name the exact type their case has established; a mismatch would throw
        // the library's own exception instead of JsonError.
        switch (value.type()) {
            case JsonValue::value_t::null: out_ += "null"; break;
            case JsonValue::value_t::boolean: out_ += value.get_ref<const JsonValue::boolean_t&>() ? "true" : "false"; break;
            case JsonValue::value_t::number_integer: writeNumber(value.get_ref<const JsonValue::number_integer_t&>()); break;
            case JsonValue::value_t::number_unsigned: writeNumber(value.get_ref<const JsonValue::number_unsigned_t&>()); break;
            case JsonValue::value_t::number_float: writeDouble(value.get_ref<const JsonValue::number_float_t&>()); break;
            case JsonValue::value_t::string: writeString(value.get_ref<const JsonValue::string_t&>()); break;
            case JsonValue::value_t::array: writeArray(value.get_ref<const JsonValue::array_t&>()); break;
            case JsonValue::value_t::object: writeObject(value.get_ref<const JsonValue::object_t&>()); break;
            // Neither kind has a JSON text form. fail does not return, so no break is needed.
            case JsonValue::value_t::binary:
            case JsonValue::value_t::discarded: fail(JsonError::Case::wrongType);
        }
    }

    std::string take() { return std::move(out_); }

private:
    [[noreturn]] void fail(JsonError::Case errorCase) const { throw JsonError(errorCase, renderPath(steps_)); }

    template <typename Integer>
    void writeNumber(Integer number) {
        // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out
        // of room and its error code is not looked at.
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        out_.append(buffer, result.ptr);
    }

    // An integral value below 2^53 is written as a plain integer ("1700000000", never
    // "1.7e+09"); everything else in std::to_chars' shortest text that reads back to the same
    // double ("0.25", "1e+22").
    void writeDouble(double number) {
        // JSON has no notation for NaN or the infinities.
        if (!std::isfinite(number)) fail(JsonError::Case::nonFinite);
        constexpr double exactIntegerLimit = 9007199254740992.0;  // 2^53
        // The limit makes the cast to int64 exact. Zero goes the other way because the cast would
        // lose the sign of -0.0, which to_chars writes as "-0".
        if (number == std::trunc(number) && std::fabs(number) < exactIntegerLimit && number != 0.0) {
            writeNumber(static_cast<std::int64_t>(number));
            return;
        }
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
        out_.append(buffer, result.ptr);
    }

    void writeString(const std::string& text) {
        // Bytes from 0x80 up are copied unchanged below, so bad UTF-8 has to be caught here or it
        // would reach the output.
        if (!text::isValidUTF8(text)) fail(JsonError::Case::invalidUTF8);
        out_ += '"';
        // Runs of characters written as they are go out in one append.
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            // Testing single bytes cannot split a character, since the bytes of a multi-byte UTF-8
            // sequence are all 0x80 or above.
            if (byte >= 0x20 && byte != '"' && byte != '\\' && (byte != '/' || !escapeSlashes_)) continue;
            // For a, line feed, b: at index 1 this appends "a" and the next run starts at 2; the
            // append after the loop adds "b".
            out_.append(text, runStart, i - runStart);
            runStart = i + 1;
            appendEscape(out_, byte);
        }
        // When the last byte was escaped, runStart equals the size and this appends nothing.
        out_.append(text, runStart, text.size() - runStart);
        out_ += '"';
    }

    void newline() {
        if (!pretty_) return;
        out_ += '\n';
        // Two spaces for each open container. The containers therefore push their step before the
        // first element's newline and pop it before the closing bracket's, which lines the bracket
        // up with its parent.
        out_.append(2 * steps_.size(), ' ');
    }

    void writeArray(const JsonValue::array_t& elements) {
        out_ += '[';
        // An empty array stays "[]" in the pretty style too, with no line break inside.
        if (!elements.empty()) {
            steps_.push_back({});
            for (std::size_t i = 0; i < elements.size(); ++i) {
                if (i > 0) out_ += ',';
                // Set before the element is written, so that a failure inside it reports this
                // index.
                steps_.back().index = i;
                newline();
                write(elements[i]);
            }
            steps_.pop_back();
            newline();
        }
        out_ += ']';
    }

    // The object map orders keys with std::less<std::string>, which compares bytes as unsigned
    // char: its order is the UTF-8 byte order the documents need.
    void writeObject(const JsonValue::object_t& members) {
        out_ += '{';
        if (!members.empty()) {
            steps_.push_back({});
            bool first = true;
            for (const auto& [key, member] : members) {
                if (!first) out_ += ',';
                first = false;
                // Set before the key is written, so that a key with invalid UTF-8 is reported
                // under its own path.
                steps_.back().key = &key;
                newline();
                writeString(key);
                out_ += pretty_ ? ": " : ":";
                write(member);
            }
            steps_.pop_back();
            newline();
        }
        out_ += '}';
    }

    bool pretty_;
    bool escapeSlashes_;
    std::string out_;
    // One step per container being written, outermost first.
    std::vector<WriteStep> steps_;
};

// ---- Strict parser ----

// Hands the parser the input by its explicit length. The library's lexer takes a NUL byte for
// the end of the input wherever a token may start, which would accept any bytes after it. A
// NUL never belongs to JSON text (neither white space nor raw string content), so it is shown
// to the lexer as 0xFF, a byte it refuses everywhere and that valid UTF-8 (checked first)
// cannot otherwise hold. Positions stay those of the real bytes.
class ExplicitLengthIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // The forward iterator requirements ask for a default constructor.
    ExplicitLengthIterator() = default;
    explicit ExplicitLengthIterator(const char* position) : position_(position) {}

    // Returns a char by value, since the substituted 0xFF exists nowhere in memory to refer to.
    // The end position must not be dereferenced.
    char operator*() const { return *position_ == '\0' ? '\xFF' : *position_; }
    ExplicitLengthIterator& operator++() {
        ++position_;
        return *this;
    }
    ExplicitLengthIterator operator++(int) {
        ExplicitLengthIterator before = *this;
        ++position_;
        return before;
    }
    friend bool operator==(const ExplicitLengthIterator&, const ExplicitLengthIterator&) = default;

private:
    // Borrowed: the input bytes must outlive the parse.
    const char* position_ = nullptr;
};

// Builds the document from parser events, refusing duplicate keys and deep nesting, which the
// library's own builder would accept (the last duplicate silently winning).
class StrictBuilder {
public:
    explicit StrictBuilder(std::size_t inputSize) : inputSize(inputSize) {}

    std::size_t inputSize;
    // The finished document, of use only when the parse succeeded and no error is set; until then
    // it may hold a partial tree.
    JsonValue root;
    std::optional<JsonError> error;

    // The event methods return true to let the parser go on and false to stop it.
    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(JsonValue::number_integer_t value) { return place(value); }
    bool number_unsigned(JsonValue::number_unsigned_t value) { return place(value); }
    // The second argument is the number's source text, which is not kept.
    bool number_float(JsonValue::number_float_t value, const JsonValue::string_t&) { return place(value); }
    bool string(JsonValue::string_t& value) { return place(std::move(value)); }
    // The library raises this event for its binary formats, not for JSON text.
    bool binary(JsonValue::binary_t&) { return failWith(JsonError::Case::invalidSyntax, "0"); }

    // The argument is the element count, which the text parser does not know in advance, so it is
    // ignored.
    bool start_object(std::size_t) { return open(JsonValue::value_t::object); }
    bool start_array(std::size_t) { return open(JsonValue::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(JsonValue::string_t& key) {
        Frame& frame = frames_.back();
        auto& members = frame.container->get_ref<JsonValue::object_t&>();
        // Inserts a null placeholder, which gives the value a fixed address before it is read; map
        // nodes do not move when later members arrive. A key that is already there is left alone
        // and reported through the flag.
        auto [position, inserted] = members.try_emplace(key);
        if (!inserted) {
            // Leaves out the current frame, whose memberKey still names the previous member. For
            // {"a":{"b":1,"b":2}} the outer frame gives "a", and appending the key makes "a.b".
            std::string path = pathThrough(frames_.size() - 1);
            if (!path.empty()) path += '.';
            path += key;
            return failWith(JsonError::Case::duplicateKey, std::move(path));
        }
        frame.memberKey = &position->first;
        frame.member = &position->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The library counts the end of input as one more byte read.
        if (!error) error = JsonError(JsonError::Case::invalidSyntax, std::to_string(std::min(position, inputSize)));
        return false;
    }

private:
    // One container that is open now. The pointers lead into root and stay valid because only the
    // innermost container grows: an array can move its elements only after the frames of those
    // elements are popped.
    struct Frame {
        JsonValue* container;
        const std::string* memberKey = nullptr;  // objects: the member being read
        JsonValue* member = nullptr;
    };

    bool failWith(JsonError::Case errorCase, std::string payload) {
        // The first error is kept, so a later one cannot hide the cause.
        if (!error) error = JsonError(errorCase, std::move(payload));
        return false;
    }

    template <typename Value>
    JsonValue* slot(Value&& value) {
        // With no container open, the value is the document itself.
        if (frames_.empty()) {
            root = JsonValue(std::forward<Value>(value));
            return &root;
        }
        Frame& frame = frames_.back();
        if (frame.container->is_array()) {
            auto& elements = frame.container->get_ref<JsonValue::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *frame.member = JsonValue(std::forward<Value>(value));
        return frame.member;
    }

    template <typename Value>
    bool place(Value&& value) {
        slot(std::forward<Value>(value));
        return true;
    }

    bool open(JsonValue::value_t type) {
        // Constructing a value from a type tag gives an empty container of that type. It is placed
        // before the depth check so that the reported path includes the container that went too
        // deep.
        JsonValue* container = slot(type);
        // kJsonMaxDepth containers may be open at once; opening one more fails.
        if (frames_.size() >= kJsonMaxDepth) return failWith(JsonError::Case::tooDeep, pathThrough(frames_.size()));
        frames_.push_back({container});
        return true;
    }

    bool close() {
        // Nothing to hand over: the container was built in its place inside the parent.
        frames_.pop_back();
        return true;
    }

    // The path of the value last placed in frames_[count - 1] ("" for count 0: the top level).
    std::string pathThrough(std::size_t count) const {
        std::string path;
        for (std::size_t i = 0; i < count; ++i) {
            const Frame& frame = frames_[i];
            if (frame.container->is_array()) {
                // An element is appended when it starts, so the one being read is the last, at
                // index size - 1.
                const std::size_t count = frame.container->size();
                path += '[' + std::to_string(count == 0 ? 0 : count - 1) + ']';
            } else if (frame.memberKey) {
                if (!path.empty()) path += '.';
                path += *frame.memberKey;
            }
        }
        return path;
    }

    std::vector<Frame> frames_;
};

}  // namespace

// Throws JsonError with the path of the value that has no JSON form, such as "a[2]"; no partial
// text is returned.
std::string writeJson(const JsonValue& value, JsonStyle style, JsonSlashes slashes) {
    Writer writer(style, slashes);
    writer.write(value);
    return writer.take();
}

std::string jsonQuoted(std::string_view text) {
    // Replacing comes first because the writer throws on invalid UTF-8; with it, arbitrary bytes
    // can be quoted.
    return writeJson(JsonValue(text::replacingInvalidUTF8(text)));
}

// A line feed becomes the two characters \n, so the result stays on one line. Quotes, slashes and
// backslashes are not escaped: the text is for reading, not for decoding back.
std::string printableLine(std::string_view line) {
    const std::string text = text::replacingInvalidUTF8(line);
    std::string result;
    result.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const std::size_t start = offset;
        // Moves offset past the scalar, so the bytes from start to offset are its whole sequence
        // and the loop makes progress.
        const char32_t scalar = *text::decodeScalar(text, offset);  // well-formed by now
        if (text::isControlScalar(scalar)) {
            appendEscape(result, static_cast<unsigned char>(scalar));  // all of Cc is below U+00A0
        } else {
            result.append(text, start, offset - start);
        }
    }
    return result;
}

JsonValue parseJson(std::string_view bytes) {
    // Comes before the syntax check, so input that is wrong in both ways reports invalidUTF8.
    if (!text::isValidUTF8(bytes)) throw JsonError(JsonError::Case::invalidUTF8);
    StrictBuilder builder(bytes.size());
    // By default the library also refuses anything but white space after the document.
    const bool parsed = JsonValue::sax_parse(ExplicitLengthIterator(bytes.data()),
                                             ExplicitLengthIterator(bytes.data() + bytes.size()), &builder);
    // The builder's error is more precise than the bare result: it tells a duplicate key or deep
    // nesting from bad syntax.
    if (builder.error) throw *builder.error;
    // Fallback for a parse that stopped without recording an error; it gives the end of the input
    // as the position.
    if (!parsed) throw JsonError(JsonError::Case::invalidSyntax, std::to_string(bytes.size()));
    return std::move(builder.root);
}

// ---- JsonValueReader ----

JsonValueReader::JsonValueReader(JsonValue document)
    : root_(std::make_shared<const JsonValue>(std::move(document))), value_(root_.get()) {}

// Makes a reader for a part of the document. The shared root keeps the tree alive, so this reader
// may outlive the one it came from; value must point into that same root.
JsonValueReader::JsonValueReader(std::shared_ptr<const JsonValue> root, const JsonValue* value, std::string path)
    : root_(std::move(root)), value_(value), path_(std::move(path)) {}

JsonValueReader JsonValueReader::parse(std::string_view bytes) { return JsonValueReader(parseJson(bytes)); }

void JsonValueReader::fail(JsonError::Case errorCase) const { throw JsonError(errorCase, path_); }

// Returns a copy, which does not depend on the document's lifetime.
std::string JsonValueReader::string() const {
    if (!value_->is_string()) fail(JsonError::Case::wrongType);
    return value_->get_ref<const JsonValue::string_t&>();
}

std::int64_t JsonValueReader::signedInteger(std::int64_t min, std::int64_t max) const {
    std::int64_t result = 0;
    // Unsigned must be tested first: is_number_integer is true for both integer kinds, and the
    // signed get_ref would throw on an unsigned value. Floating-point values are refused, even
    // 1.0.
    if (value_->is_number_unsigned()) {
        const auto number = value_->get_ref<const JsonValue::number_unsigned_t&>();
        // Tested before the cast, where 9223372036854775808 would turn negative and might then
        // pass the range check.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) fail(JsonError::Case::outOfRange);
        result = static_cast<std::int64_t>(number);
    } else if (value_->is_number_integer()) {
        result = value_->get_ref<const JsonValue::number_integer_t&>();
    } else {
        fail(JsonError::Case::wrongType);
    }
    if (result < min || result > max) fail(JsonError::Case::outOfRange);
    return result;
}

std::uint64_t JsonValueReader::unsignedInteger(std::uint64_t min, std::uint64_t max) const {
    std::uint64_t result = 0;
    if (value_->is_number_unsigned()) {
        result = value_->get_ref<const JsonValue::number_unsigned_t&>();
    } else if (value_->is_number_integer()) {
        const auto number = value_->get_ref<const JsonValue::number_integer_t&>();
        // Tested before the cast, where -1 would become 18446744073709551615.
        if (number < 0) fail(JsonError::Case::outOfRange);
        result = static_cast<std::uint64_t>(number);
    } else {
        fail(JsonError::Case::wrongType);
    }
    if (result < min || result > max) fail(JsonError::Case::outOfRange);
    return result;
}

// Takes the integer kinds too, so 3 and 3.0 read alike. Integers beyond 2^53 may be rounded, and
// the range is checked on the rounded value.
double JsonValueReader::number(double min, double max) const {
    double result = 0;
    if (value_->is_number_float()) {
        result = value_->get_ref<const JsonValue::number_float_t&>();
    } else if (value_->is_number_unsigned()) {
        result = static_cast<double>(value_->get_ref<const JsonValue::number_unsigned_t&>());
    } else if (value_->is_number_integer()) {
        result = static_cast<double>(value_->get_ref<const JsonValue::number_integer_t&>());
    } else {
        fail(JsonError::Case::wrongType);
    }
    // NaN needs the explicit test, since both comparisons are false for it.
    if (!std::isfinite(result) || result < min || result > max) fail(JsonError::Case::outOfRange);
    return result;
}

bool JsonValueReader::boolean() const {
    if (!value_->is_boolean()) fail(JsonError::Case::wrongType);
    return value_->get_ref<const JsonValue::boolean_t&>();
}

JsonObjectReader JsonValueReader::object() const {
    if (!value_->is_object()) fail(JsonError::Case::wrongType);
    return JsonObjectReader(*this);
}

// The readers come in document order, and an empty array gives an empty vector.
std::vector<JsonValueReader> JsonValueReader::array() const {
    if (!value_->is_array()) fail(JsonError::Case::wrongType);
    const auto& elements = value_->get_ref<const JsonValue::array_t&>();
    std::vector<JsonValueReader> readers;
    readers.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // Pointers to the elements are stable because the shared document is constant. Under the
        // path "rooms" the third element gets "rooms[2]".
        readers.push_back(JsonValueReader(root_, &elements[i], path_ + '[' + std::to_string(i) + ']'));
    }
    return readers;
}

// ---- JsonObjectReader ----

JsonObjectReader::JsonObjectReader(JsonValue document) : JsonObjectReader(JsonValueReader(std::move(document))) {}

// Establishes that the value is an object, which the member functions below rely on when they take
// it as object_t without a test.
JsonObjectReader::JsonObjectReader(JsonValueReader self) : self_(std::move(self)) {
    if (!self_.json().is_object()) self_.fail(JsonError::Case::wrongType);
}

// Well-formed JSON with another type at the top level fails with wrongType and an empty path.
JsonObjectReader JsonObjectReader::parse(std::string_view bytes) { return JsonObjectReader(parseJson(bytes)); }

// Under the path "a", key "b" gives "a.b"; at the top level the key stands alone, without a
// leading dot.
std::string JsonObjectReader::memberPath(std::string_view key) const {
    if (path().empty()) return std::string(key);
    std::string result = path();
    result += '.';
    result += key;
    return result;
}

void JsonObjectReader::requireExactKeys(std::initializer_list<std::string_view> required,
                                        std::initializer_list<std::string_view> optional) const {
    // Missing keys are reported before unexpected ones, in the order the caller lists them. A
    // member that is null counts as present.
    for (std::string_view key : required) {
        if (!contains(key)) throw JsonError(JsonError::Case::missingKey, memberPath(key));
    }
    const auto listed = [](std::initializer_list<std::string_view> keys, std::string_view key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    // Members come in key order, so of several unexpected keys the lowest in byte order is
    // reported.
    for (const auto& [key, member] : json().get_ref<const JsonValue::object_t&>()) {
        if (!listed(required, key) && !listed(optional, key)) throw JsonError(JsonError::Case::unexpectedKey, memberPath(key));
    }
}

bool JsonObjectReader::contains(std::string_view key) const {
    const auto& members = json().get_ref<const JsonValue::object_t&>();
    return members.find(key) != members.end();
}

// The keys come in the map's order, not in the order of the source text.
std::vector<std::string> JsonObjectReader::keys() const {
    std::vector<std::string> result;
    for (const auto& [key, member] : json().get_ref<const JsonValue::object_t&>()) result.push_back(key);
    return result;
}

// A null member is returned like any other value, and the caller's typed read then refuses it. The
// error for an absent one names the full path of the missing member.
JsonValueReader JsonObjectReader::value(std::string_view key) const {
    const auto& members = json().get_ref<const JsonValue::object_t&>();
    const auto found = members.find(key);
    if (found == members.end()) throw JsonError(JsonError::Case::missingKey, memberPath(key));
    return JsonValueReader(self_.root_, &found->second, memberPath(key));
}

std::optional<JsonValueReader> JsonObjectReader::optionalValue(std::string_view key) const {
    const auto& members = json().get_ref<const JsonValue::object_t&>();
    const auto found = members.find(key);
    // Absent and null count as the same here, unlike in contains and value.
    if (found == members.end() || found->second.is_null()) return std::nullopt;
    return JsonValueReader(self_.root_, &found->second, memberPath(key));
}

// Only an absent or null member gives nullopt here and in the other optional readers; a value of
// the wrong type still throws.
std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const {
    if (auto member = optionalValue(key)) return member->string();
    return std::nullopt;
}

std::optional<double> JsonObjectReader::optionalNumber(std::string_view key, double min, double max) const {
    // The range applies to a number that is there, so a value outside it throws outOfRange instead
    // of counting as absent.
    if (auto member = optionalValue(key)) return member->number(min, max);
    return std::nullopt;
}

std::optional<bool> JsonObjectReader::optionalBoolean(std::string_view key) const {
    if (auto member = optionalValue(key)) return member->boolean();
    return std::nullopt;
}

// An absent member fails with missingKey, a null one with wrongType.
JsonObjectReader JsonObjectReader::object(std::string_view key) const { return value(key).object(); }

std::optional<JsonObjectReader> JsonObjectReader::optionalObject(std::string_view key) const {
    if (auto member = optionalValue(key)) return member->object();
    return std::nullopt;
}

// An empty array gives an empty vector, which the caller can tell from nullopt for an absent or
// null member.
std::optional<std::vector<JsonValueReader>> JsonObjectReader::optionalArray(std::string_view key) const {
    if (auto member = optionalValue(key)) return member->array();
    return std::nullopt;
}

}  // namespace sorvanti
