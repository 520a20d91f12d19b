#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "SorvantiSupport/Error.h"

namespace sorvanti::installation {

// A text that an XML property list cannot hold: invalid UTF-8, or a character XML 1.0 refuses
// (a control character other than tab, line feed and carriage return).
class PropertyListError : public Error {
public:
    SORVANTI_ERROR_CASES(PropertyListError, invalidText)
};

// A value of the service manager's XML property list format, limited to the types an agent
// description uses. An immutable value; any thread may read it.
class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    // Keys ordered by their bytes, which is also the order written.
    using Dictionary = std::map<std::string, PropertyList>;

    static PropertyList string(std::string value) { return PropertyList(Value(std::move(value))); }
    static PropertyList integer(std::int64_t value) { return PropertyList(Value(value)); }
    static PropertyList boolean(bool value) { return PropertyList(Value(value)); }
    static PropertyList array(Array value) { return PropertyList(Value(std::move(value))); }
    static PropertyList dictionary(Dictionary value) { return PropertyList(Value(std::move(value))); }

    // The whole document, version 1.0, with this value as its root: the XML declaration, the
    // format's document type line, one element per line indented by tabs, a final line feed.
    // Equal values give equal bytes. Throws PropertyListError for a text it cannot hold.
    std::string xml() const;

private:
    using Value = std::variant<std::string, std::int64_t, bool, Array, Dictionary>;
    explicit PropertyList(Value value) : value_(std::move(value)) {}
    void write(std::string& out, int depth) const;

    Value value_;
};

}  // namespace sorvanti::installation
