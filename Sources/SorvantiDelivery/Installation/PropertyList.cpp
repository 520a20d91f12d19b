/*
 * Writes a property list value as an XML document. xml puts a fixed head and tail around one
 * recursive walk, in which write picks the element by the type held and goes one level deeper for
 * the members of an array or dictionary. The whole walk appends to a single string, and a text
 * that cannot be held throws out of it, so no partial document is returned.
 */
#include "SorvantiDelivery/Installation/PropertyList.h"

#include "SorvantiSupport/Text.h"

namespace sorvanti::installation {
namespace {

// Element text with the three characters XML gives a meaning escaped.
void appendText(std::string& out, const std::string& text) {
    if (!text::isValidUTF8(text)) throw PropertyListError(PropertyListError::Case::invalidText);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Without the cast, a UTF-8 byte of 0x80 or more would be negative as a signed char and be
        // refused as a control character.
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            throw PropertyListError(PropertyListError::Case::invalidText);
        }
        // Quotes need no escape, as text stands between tags and never in an attribute. "R&D"
        // becomes "R&amp;D".
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
}

void element(std::string& out, int depth, const char* name, const std::string& text) {
    out.append(static_cast<std::size_t>(depth), '\t');
    out += '<';
    out += name;
    out += '>';
    appendText(out, text);
    out += "</";
    out += name;
    out += ">\n";
}

void line(std::string& out, int depth, const char* text) {
    out.append(static_cast<std::size_t>(depth), '\t');
    out += text;
    out += '\n';
}

}  // namespace

std::string PropertyList::xml() const {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    write(out, 0);
    out += "</plist>\n";
    return out;
}

void PropertyList::write(std::string& out, int depth) const {
    if (const auto* text = std::get_if<std::string>(&value_)) {
        element(out, depth, "string", *text);
    } else if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        element(out, depth, "integer", std::to_string(*number));
    } else if (const auto* flag = std::get_if<bool>(&value_)) {
        line(out, depth, *flag ? "<true/>" : "<false/>");
    } else if (const auto* items = std::get_if<Array>(&value_)) {
        if (items->empty()) return line(out, depth, "<array/>");
        line(out, depth, "<array>");
        for (const PropertyList& item : *items) item.write(out, depth + 1);
        line(out, depth, "</array>");
    } else {
        // Of the five types only the dictionary is left; a sixth without its own branch would
        // throw std::bad_variant_access here.
        const auto& entries = std::get<Dictionary>(value_);
        if (entries.empty()) return line(out, depth, "<dict/>");
        line(out, depth, "<dict>");
        for (const auto& [key, item] : entries) {
            element(out, depth + 1, "key", key);
            item.write(out, depth + 1);
        }
        line(out, depth, "</dict>");
    }
}

}  // namespace sorvanti::installation
