/*
 * Parses an XML property list by recursive descent into a tree of PropertyListNode. One cursor
 * moves forward through the text: document() passes the prologue and the plist element, value()
 * chooses the node type from the tag and calls itself for the contents of arrays and dictionaries,
 * and textUntil() reads the leaves. Tags are compared as whole strings, so different spacing or an
 * added attribute is an error. Tests enter through readPropertyList() and then walk the tree with
 * operator[].
 */
#include "PropertyListReader.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace sorvanti::testing {
namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    PropertyListNode document() {
        skipSpace();
        if (startsWith("<?xml")) skipPast("?>");
        skipSpace();
        if (startsWith("<!DOCTYPE")) skipPast(">");
        // nextTag() returns all that stands between the angle brackets, so the version attribute
        // is part of the comparison.
        expectTag("plist version=\"1.0\"");
        PropertyListNode root = value();
        expectTag("/plist");
        skipSpace();
        if (position_ != text_.size()) fail("text after the document");
        return root;
    }

private:
    // Consumes one element including its closing tag, leaving the cursor ready for the next
    // sibling.
    PropertyListNode value() {
        const std::string tag = nextTag();
        // A new node already is an empty string, which is why the branch for "string/" has nothing
        // to do.
        PropertyListNode node;
        if (tag == "string") {
            node.text = textUntil("string");
        } else if (tag == "string/") {
        } else if (tag == "integer") {
            node.type = PropertyListNode::Type::integer;
            const std::string digits = textUntil("integer");
            std::size_t used = 0;
            // stoll stops quietly at the first character that is no digit. For "60x" it gives 60
            // with used at 2 while the size is 3, and the next line refuses it.
            node.integer = std::stoll(digits, &used);
            if (used != digits.size() || digits.empty()) fail("bad integer " + digits);
        } else if (tag == "true/" || tag == "false/") {
            node.type = PropertyListNode::Type::boolean;
            node.boolean = tag == "true/";
        } else if (tag == "array" || tag == "array/") {
            node.type = PropertyListNode::Type::array;
            if (tag == "array") {
                while (!peekTag("/array")) node.items.push_back(value());
                expectTag("/array");
            }
        } else if (tag == "dict" || tag == "dict/") {
            node.type = PropertyListNode::Type::dictionary;
            if (tag == "dict") {
                while (!peekTag("/dict")) {
                    expectTag("key");
                    std::string key = textUntil("key");
                    // Without this check emplace() would keep the first value and silently drop
                    // the second.
                    if (node.entries.contains(key)) fail("key twice: " + key);
                    node.keyOrder.push_back(key);
                    // keyOrder has taken its copy already. std::move is only a cast, so it does
                    // not matter whether value() runs before or after it.
                    node.entries.emplace(std::move(key), value());
                }
                expectTag("/dict");
            }
        } else {
            fail("unexpected element " + tag);
        }
        return node;
    }

    // The text up to "</name>", entities resolved; the closing tag is consumed.
    std::string textUntil(const std::string& name) {
        const std::string closing = "</" + name + ">";
        const std::size_t end = text_.find(closing, position_);
        if (end == std::string_view::npos) fail("unclosed " + name);
        std::string raw(text_.substr(position_, end - position_));
        position_ = end + closing.size();
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '<') fail("markup inside " + name);
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            // In "a&lt;b" the ampersand is at 1 and the semicolon at 4, so the entity is "&lt;"
            // and the loop goes on with 'b' at 5. Without a semicolon the entity stays empty and
            // ends in fail(), so npos is never assigned to i.
            const std::size_t semicolon = raw.find(';', i);
            const std::string entity = semicolon == std::string::npos ? "" : raw.substr(i, semicolon - i + 1);
            if (entity == "&amp;") out += '&';
            else if (entity == "&lt;") out += '<';
            else if (entity == "&gt;") out += '>';
            else fail("unknown entity");
            i = semicolon;
        }
        return out;
    }

    std::string nextTag() {
        skipSpace();
        if (position_ >= text_.size() || text_[position_] != '<') fail("expected an element");
        const std::size_t end = text_.find('>', position_);
        if (end == std::string_view::npos) fail("unclosed tag");
        std::string tag(text_.substr(position_ + 1, end - position_ - 1));
        position_ = end + 1;
        return tag;
    }
    // Leaves the tag in place, though leading space is consumed; the caller still has to take it
    // with expectTag().
    bool peekTag(const std::string& tag) {
        skipSpace();
        return startsWith("<" + tag + ">");
    }
    void expectTag(const std::string& tag) {
        if (nextTag() != tag) fail("expected <" + tag + ">");
    }
    void skipSpace() {
        while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
    }
    void skipPast(std::string_view end) {
        const std::size_t at = text_.find(end, position_);
        if (at == std::string_view::npos) fail("unterminated prologue");
        position_ = at + end.size();
    }
    bool startsWith(std::string_view prefix) const { return text_.substr(position_).starts_with(prefix); }
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("property list at " + std::to_string(position_) + ": " + why);
    }

    // A view, not a copy: the document must outlive the Reader, as it does within
    // readPropertyList().
    std::string_view text_;
    std::size_t position_ = 0;
};

}  // namespace

const PropertyListNode& PropertyListNode::operator[](const std::string& key) const {
    // Looking up a key in a node of another type is harmless, as its map is empty; the type check
    // then makes it throw.
    const auto found = entries.find(key);
    if (type != Type::dictionary || found == entries.end()) throw std::runtime_error("no key " + key);
    return found->second;
}

PropertyListNode readPropertyList(const std::string& document) { return Reader(document).document(); }

}  // namespace sorvanti::testing
