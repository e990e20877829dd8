/*
 * Turns property list XML into a Value tree by recursive descent over one text view and one
 * position. readTag consumes a tag, and readText consumes character data up to a named closing
 * tag. parseValue picks by tag name between a boolean, a string, parseInteger, parseDict and
 * parseArray, passing the depth down so nesting stays bounded. decodeText replaces entity
 * references with UTF-8. Any unexpected tag, text or trailing content makes the whole parse answer
 * nullopt; no partial value is returned.
 */
#include "foundation/PropertyList.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace tavi {

namespace {

// parseValue refuses a value whose depth is above this; the top value is at depth 0.
constexpr int kMaxDepth = 32;

struct Tag {
    std::string name;
    bool closing = false;
    bool empty = false;  // <name/>
};

// One to four bytes, chosen by range. Example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUTF8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Character data with its entity references replaced; nothing for an unknown reference.
std::optional<std::string> decodeText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out.push_back(text[i]);
            continue;
        }
        // A reference runs to the next ';'; without one, the text is refused.
        const size_t end = text.find(';', i);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view name = text.substr(i + 1, end - i - 1);
        i = end;
        if (name == "amp")
            out.push_back('&');
        else if (name == "lt")
            out.push_back('<');
        else if (name == "gt")
            out.push_back('>');
        else if (name == "quot")
            out.push_back('"');
        else if (name == "apos")
            out.push_back('\'');
        else if (name.size() > 1 && name[0] == '#') {
            // Example: "#x41" reads hex "41" as 65 and appends 'A'; "#65" gives the same in
            // decimal.
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            uint32_t code = 0;
            auto result =
                std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
            // All digits must be consumed. An empty number such as "&#x;", code 0 and anything
            // above 0x10FFFF are refused.
            if (digits.empty() || result.ec != std::errc() ||
                result.ptr != digits.data() + digits.size() || code == 0 || code > 0x10FFFF) {
                return std::nullopt;
            }
            appendUTF8(out, code);
        } else {
            return std::nullopt;
        }
    }
    return out;
}

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::optional<Value> parseDocument() {
        skipMarkup();
        Tag plist;
        if (!readTag(plist) || plist.closing || plist.empty || plist.name != "plist") {
            return std::nullopt;
        }
        std::optional<Value> value = parseValue(0);
        Tag end;
        if (!value || !readTag(end) || !end.closing || end.name != "plist") return std::nullopt;
        skipMarkup();
        // Only white space and markup may follow </plist>.
        if (pos_ != text_.size()) return std::nullopt;
        return value;
    }

  private:
    // White space, the XML declaration, comments and the document type.
    void skipMarkup() {
        for (;;) {
            while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
            const std::string_view rest = text_.substr(pos_);
            std::string_view terminator;
            if (rest.starts_with("<?"))
                terminator = "?>";
            else if (rest.starts_with("<!--"))
                terminator = "-->";
            else if (rest.starts_with("<!"))
                terminator = ">";
            else
                return;
            const size_t end = text_.find(terminator, pos_);
            // An unterminated comment or declaration moves to the end, so the next readTag fails.
            pos_ = end == std::string_view::npos ? text_.size() : end + terminator.size();
        }
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool readTag(Tag& tag) {
        skipMarkup();
        if (pos_ >= text_.size() || text_[pos_] != '<') return false;
        const size_t end = text_.find('>', pos_);
        if (end == std::string_view::npos) return false;
        // The name ends at the first white space, so attributes such as those on <plist ...> are
        // passed over unread.
        std::string_view inside = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        tag.closing = inside.starts_with('/');
        if (tag.closing) inside.remove_prefix(1);
        tag.empty = inside.ends_with('/');
        if (tag.empty) inside.remove_suffix(1);
        size_t nameEnd = 0;
        while (nameEnd < inside.size() && !isSpace(inside[nameEnd])) ++nameEnd;
        tag.name = std::string(inside.substr(0, nameEnd));
        // A tag such as "</x/>" is refused.
        return !tag.name.empty() && !(tag.closing && tag.empty);
    }

    // The character data up to the closing tag of `name`.
    std::optional<std::string> readText(const std::string& name) {
        const std::string closing = "</" + name + ">";
        const size_t end = text_.find(closing, pos_);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view raw = text_.substr(pos_, end - pos_);
        pos_ = end + closing.size();
        // Text up to the first matching closing tag; a nested element, comment or CDATA inside
        // brings a '<' and fails.
        if (raw.find('<') != std::string_view::npos) return std::nullopt;
        return decodeText(raw);
    }

    std::optional<Value> parseValue(int depth) {
        Tag tag;
        // A closing tag where a value is expected fails here; parseArray looks for its own closing
        // tag before calling.
        if (depth > kMaxDepth || !readTag(tag) || tag.closing) return std::nullopt;
        if (tag.name == "true" && tag.empty) return Value(true);
        if (tag.name == "false" && tag.empty) return Value(false);
        if (tag.name == "dict") return tag.empty ? Value(Dict{}) : parseDict(depth);
        if (tag.name == "array") return tag.empty ? Value(List{}) : parseArray(depth);
        if (tag.name == "string") {
            if (tag.empty) return Value("");
            std::optional<std::string> text = readText(tag.name);
            if (!text) return std::nullopt;
            return Value(std::move(*text));
        }
        // An empty <integer/> carries no number and is refused.
        if (tag.name == "integer" && !tag.empty) return parseInteger();
        return std::nullopt;
    }

    std::optional<Value> parseInteger() {
        std::optional<std::string> text = readText("integer");
        if (!text) return std::nullopt;
        const char* begin = text->data();
        const char* end = begin + text->size();
        // from_chars takes '-' but not '+', so a leading '+' is stepped over; a value outside
        // int64 fails with an error.
        if (begin != end && *begin == '+') ++begin;
        int64_t number = 0;
        auto result = std::from_chars(begin, end, number);
        if (result.ec != std::errc() || result.ptr != end) return std::nullopt;
        return Value(number);
    }

    std::optional<Value> parseDict(int depth) {
        Dict dict;
        for (;;) {
            Tag key;
            if (!readTag(key)) return std::nullopt;
            // The loop ends only at </dict>; any other closing tag fails.
            if (key.closing) return key.name == "dict" ? std::optional<Value>(dict) : std::nullopt;
            if (key.name != "key" || key.empty) return std::nullopt;
            std::optional<std::string> name = readText("key");
            if (!name) return std::nullopt;
            std::optional<Value> value = parseValue(depth + 1);
            if (!value) return std::nullopt;
            // For a repeated key, the later value replaces the earlier one.
            dict[*name] = std::move(*value);
        }
    }

    std::optional<Value> parseArray(int depth) {
        List list;
        for (;;) {
            const size_t before = pos_;
            Tag tag;
            if (!readTag(tag)) return std::nullopt;
            if (tag.closing) {
                return tag.name == "array" ? std::optional<Value>(list) : std::nullopt;
            }
            // The tag was only peeked at to find </array>, so the position is rewound and
            // parseValue reads it again.
            pos_ = before;
            std::optional<Value> value = parseValue(depth + 1);
            if (!value) return std::nullopt;
            list.push_back(std::move(*value));
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

std::optional<Value> propertyListFromXML(std::string_view text) {
    return Parser(text).parseDocument();
}

}  // namespace tavi
