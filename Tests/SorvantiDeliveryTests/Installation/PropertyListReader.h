#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sorvanti::testing {

// A tiny reader of XML property lists, enough to read back what the installation writes:
// dict, array, key, string, integer, true and false, with the three entities the writer uses.
// It tells the types apart exactly, so an integer written as text or a dictionary written as a
// Boolean is seen as such. Throws std::runtime_error on anything else.
struct PropertyListNode {
    enum class Type { string, integer, boolean, array, dictionary };
    Type type = Type::string;
    std::string text;     // string
    std::int64_t integer = 0;
    bool boolean = false;
    std::vector<PropertyListNode> items;                 // array
    std::map<std::string, PropertyListNode> entries;    // dictionary
    std::vector<std::string> keyOrder;                   // dictionary keys as written

    const PropertyListNode& operator[](const std::string& key) const;
};

// Reads a whole document: the XML declaration, an optional document type line, and a
// <plist version="1.0"> element holding exactly one value.
PropertyListNode readPropertyList(const std::string& document);

}  // namespace sorvanti::testing
