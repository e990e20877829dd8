#include "foundation/StringAdditions.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/DataAdditions.h"

namespace tavi {

namespace {

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string formatted(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(std::max(length, 0), '\0');
    if (length > 0) vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// The whole seconds of an interval as an unsigned 32-bit count, as the display texts take it.
unsigned long wholeSeconds(double seconds) {
    if (!(seconds > 0)) return 0;
    if (seconds >= 4294967295.0) return 4294967295UL;
    return static_cast<unsigned long>(seconds);
}

// Length of the well-formed UTF-8 sequence at the front of `text`, 0 when it is not one.
size_t utf8SequenceLength(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// One character of `text` at `pos`: a whole UTF-8 sequence, or a single byte where the
// text is not UTF-8.
std::string_view characterAt(std::string_view text, size_t pos) {
    size_t length = utf8SequenceLength(text.substr(pos));
    return text.substr(pos, length == 0 ? 1 : length);
}

std::string replacingAll(std::string_view text, std::string_view target,
                         std::string_view replacement) {
    std::string result;
    size_t start = 0;
    for (size_t found; (found = text.find(target, start)) != std::string_view::npos;
         start = found + target.size()) {
        result.append(text.substr(start, found - start)).append(replacement);
    }
    result.append(text.substr(start));
    return result;
}

void appendHexByte(std::string& out, std::string_view escape, unsigned char byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += escape;
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

void appendPercentByte(std::string& out, unsigned char byte) {
    appendHexByte(out, "%", byte);
}

// A control character or a byte that is not UTF-8: "\\n", "\\r", "\\t", else "\\x" and two
// upper-case hex digits per byte.
void appendControlEscape(std::string& out, std::string_view character) {
    if (character == "\n") {
        out += "\\n";
    } else if (character == "\r") {
        out += "\\r";
    } else if (character == "\t") {
        out += "\\t";
    } else {
        for (char byte : character) appendHexByte(out, "\\x", static_cast<unsigned char>(byte));
    }
}

// Whether a character (a whole UTF-8 sequence) is a control character: C0, DEL or C1
// (U+0080..U+009F, whose UTF-8 is 0xC2 0x80..0x9F). Terminals obey them, and a line feed or a
// carriage return breaks a line.
bool isControlCharacter(std::string_view character) {
    const auto lead = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return lead < 0x20 || lead == 0x7F;
    return character.size() == 2 && lead == 0xC2 &&
           static_cast<unsigned char>(character[1]) <= 0x9F;
}

// The code point of a well-formed UTF-8 sequence.
char32_t codePoint(std::string_view character) {
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = static_cast<unsigned char>(character[0]) & kLeadBits[character.size()];
    for (size_t i = 1; i < character.size(); ++i) {
        point = point << 6 | (static_cast<unsigned char>(character[i]) & 0x3Fu);
    }
    return point;
}

// The characters that draw nothing, or nothing a reader tells from a space, yet make another
// name: every default-ignorable code point (zero-width characters, joiners, the variation
// selectors, the tag characters, the Hangul fillers), every format character (Cf: soft hyphen,
// byte order mark, the bidirectional controls, which reorder what is shown), the line and
// paragraph separators (U+2028, U+2029 break a line to Qt and to readers that split text on
// Unicode lines) and every space separator but U+0020. Sorted ranges of Unicode 15.0, as
// scripts/invisible-characters derives them from the Unicode character database.
constexpr std::pair<char32_t, char32_t> kInvisibleRanges[] = {
    {0x00A0, 0x00A0},
    {0x00AD, 0x00AD},
    {0x034F, 0x034F},
    {0x0600, 0x0605},
    {0x061C, 0x061C},
    {0x06DD, 0x06DD},
    {0x070F, 0x070F},
    {0x0890, 0x0891},
    {0x08E2, 0x08E2},
    {0x115F, 0x1160},
    {0x1680, 0x1680},
    {0x17B4, 0x17B5},
    {0x180B, 0x180F},
    {0x2000, 0x200F},
    {0x2028, 0x202F},
    {0x205F, 0x206F},
    {0x3000, 0x3000},
    {0x3164, 0x3164},
    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},
    {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},
    {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

// Whether a character (a whole UTF-8 sequence) is one of kInvisibleRanges: shown raw, "plain.txt"
// with a zero-width space would read as "plain.txt", and "invoice<U+202E>gpj.sh" as a picture's
// name.
bool isInvisibleCharacter(std::string_view character) {
    if (character.size() < 2) return false;
    const char32_t point = codePoint(character);
    const auto* range = std::upper_bound(
        std::begin(kInvisibleRanges), std::end(kInvisibleRanges), point,
        [](char32_t value, const std::pair<char32_t, char32_t>& r) { return value < r.first; });
    return range != std::begin(kInvisibleRanges) && point <= std::prev(range)->second;
}

// What no shown form and no log line holds as it is.
bool isEscapedCharacter(std::string_view character) {
    return isControlCharacter(character) || isInvisibleCharacter(character);
}

bool holdsEscapedCharacter(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        std::string_view character = characterAt(text, pos);
        if (isEscapedCharacter(character)) return true;
        pos += character.size();
    }
    return false;
}

// "\u" and four upper-case hex digits for a character of the Basic Multilingual Plane, else "\U"
// and eight, so that each escape has one reading.
void appendCodePointEscape(std::string& out, char32_t point) {
    const bool basic = point <= 0xFFFF;
    out += basic ? "\\u" : "\\U";
    for (int shift = basic ? 8 : 24; shift >= 0; shift -= 8) {
        appendHexByte(out, "", static_cast<unsigned char>(point >> shift));
    }
}

// Whether `character` at `pos` is a blank that ends the name: a line's end would hide it.
bool isTrailingBlank(std::string_view name, size_t pos, std::string_view character) {
    return character == " " && pos + 1 == name.size();
}

// The text with every character that isEscapedCharacter and every byte that is not UTF-8
// written as an escape; with `asName`, a backslash is written "\\" too, so that no text reads as an
// escape and each escaped text has one original, and a blank at the end "\x20".
std::string escapedText(std::string_view text, bool asName) {
    std::string result;
    result.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = utf8SequenceLength(text.substr(pos));
        const std::string_view character = text.substr(pos, std::max<size_t>(length, 1));
        if (length == 0 || isControlCharacter(character) ||
            (asName && isTrailingBlank(text, pos, character))) {
            appendControlEscape(result, character);
        } else if (isInvisibleCharacter(character)) {
            appendCodePointEscape(result, codePoint(character));
        } else if (asName && character == "\\") {
            result += "\\\\";
        } else {
            result.append(character);
        }
        pos += character.size();
    }
    return result;
}

// Whether a name travels in the encoded form: one that is not UTF-8, one that holds the line-feed
// escape itself (its form of old would come back with a line feed), and one that starts as the
// encoded form does (no local path does). Every other name keeps its form of old.
bool travelsEncoded(std::string_view name) {
    return !isValidUTF8(name) || name.find(QVREscapedNewline) != std::string_view::npos ||
           name.starts_with(QVREncodedNamePrefix);
}

// The encoded form of a name (QVREncodedNamePrefix); with `controls`, every byte of a character
// that isEscapedCharacter and of a blank at the end is escaped too (the log's form).
std::string encodedName(std::string_view name, bool controls = false) {
    std::string out(QVREncodedNamePrefix);
    for (size_t pos = 0; pos < name.size();) {
        const size_t length = utf8SequenceLength(name.substr(pos));
        const std::string_view character = name.substr(pos, std::max<size_t>(length, 1));
        if (length == 0 || name[pos] == '%' || name[pos] == '\n' ||
            (controls && (isEscapedCharacter(character) || isTrailingBlank(name, pos, character)))) {
            for (char byte : character) appendPercentByte(out, static_cast<unsigned char>(byte));
        } else {
            out.append(character);
        }
        pos += character.size();
    }
    return out;
}

int upperHexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The bytes of an encoded name; nothing when `name` is not exactly what encoding makes: no
// prefix, a "%" without two upper-case hex digits, a name that travels in its form of old, or
// any other spelling of the same bytes. So each name has one server form.
std::optional<std::string> decodedName(std::string_view name) {
    if (!name.starts_with(QVREncodedNamePrefix)) return std::nullopt;
    std::string out;
    for (size_t pos = QVREncodedNamePrefix.size(); pos < name.size(); ++pos) {
        if (name[pos] != '%') {
            out += name[pos];
            continue;
        }
        const int high = pos + 2 < name.size() ? upperHexDigitValue(name[pos + 1]) : -1;
        const int low = high < 0 ? -1 : upperHexDigitValue(name[pos + 2]);
        if (low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        pos += 2;
    }
    if (!travelsEncoded(out) || encodedName(out) != name) return std::nullopt;
    return out;
}

struct ParsedInteger {
    bool negative = false;
    bool overflow = false;  // the magnitude does not fit in 64 bits
    uint64_t magnitude = 0;
};

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

bool isCSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Base 0 takes the base from the prefix, as the C library does.
ParsedInteger parseCInteger(std::string_view text, int base) {
    ParsedInteger result;
    size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) result.negative = text[i++] == '-';
    if (base == 0) {
        base = 10;
        if (i < text.size() && text[i] == '0') {
            base = 8;
            bool hexPrefix = i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
                             digitValue(text[i + 2]) < 16;
            if (hexPrefix) {
                base = 16;
                i += 2;
            }
        }
    }
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    for (; i < text.size() && digitValue(text[i]) < base; ++i) {
        unsigned digit = digitValue(text[i]);
        if (result.magnitude > (max - digit) / base) result.overflow = true;
        result.magnitude = result.magnitude * base + digit;
    }
    return result;
}

uint64_t unsignedReading(std::string_view text, uint64_t max, int base = 0) {
    ParsedInteger parsed = parseCInteger(text, base);
    if (parsed.overflow || parsed.magnitude > max) return max;
    return (parsed.negative ? 0 - parsed.magnitude : parsed.magnitude) & max;
}

int64_t signedReading(std::string_view text, int64_t min, int64_t max, int base = 0) {
    ParsedInteger parsed = parseCInteger(text, base);
    if (parsed.negative) {
        uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
        if (parsed.overflow || parsed.magnitude >= limit) return min;
        return -static_cast<int64_t>(parsed.magnitude);
    }
    if (parsed.overflow || parsed.magnitude > static_cast<uint64_t>(max)) return max;
    return static_cast<int64_t>(parsed.magnitude);
}

int hexDigitValue(unsigned char c) {
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Anything else keeps the historical arithmetic, exact for 0-9 and a-f.
    return c > 0x60 ? c - 87 : c - 48;
}

std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> components;
    if (path.empty()) return components;
    if (path.front() == '/') components.emplace_back("/");
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) components.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (path.size() > 1 && path.back() == '/') components.emplace_back("/");
    return components;
}

std::string joinedPath(std::vector<std::string>::const_iterator first,
                       std::vector<std::string>::const_iterator last) {
    std::string path;
    for (auto it = first; it != last; ++it) {
        if (!path.empty() && path.back() != '/') path += '/';
        if (*it != "/" || path.empty()) path += *it;
    }
    return path;
}

// Commas every three digits, for locales that do not group.
struct CommaGrouping : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

std::locale makeGroupingLocale() {
    try {
        std::locale user("");
        if (!std::use_facet<std::numpunct<char>>(user).grouping().empty()) return user;
    } catch (const std::runtime_error&) {
        // An unknown locale in the environment: fall back to commas.
    }
    return std::locale(std::locale::classic(), new CommaGrouping);
}

}  // namespace

std::string stringForHumanSizeWithBytes(uint64_t bytes) {
    if (bytes < 1024) return formatted("%llu B", static_cast<unsigned long long>(bytes));
    if (bytes < 0x100000) return formatted("%.1f KB", bytes / 1024.0);
    if (bytes < 0x40000000) return formatted("%.1f MB", bytes / 1048576.0);
    return formatted("%.1f GB", bytes / 1073741824.0);
}

std::string stringForBytesPerSecondRate(double rate) {
    if (rate > 1e9) return formatted("%.1f GB/s", rate / 1e9);
    if (rate > 1e6) return formatted("%.1f MB/s", rate / 1e6);
    if (rate > 1e3) return formatted("%.1f KB/s", rate / 1e3);
    return formatted("%.1f B/s", rate);
}

std::string stringForTimeInterval(double seconds) {
    unsigned long count = wholeSeconds(seconds);
    return formatted("%lu:%02lu:%02lu", count / 3600, count % 3600 / 60, count % 60);
}

std::string stringForVerboseTimeInterval(double seconds) {
    struct Unit {
        unsigned long size;
        const char* singular;
        const char* plural;
        unsigned long count = 0;
    };
    Unit units[] = {{86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"}};
    unsigned long rest = wholeSeconds(seconds);
    // A unit is used only when the rest is above it, so exactly one hour reads "60 minutes".
    for (Unit& unit : units) {
        if (rest > unit.size) {
            unit.count = rest / unit.size;
            rest %= unit.size;
        }
    }
    Unit all[] = {units[0], units[1], units[2], {1, "second", "seconds", rest}};
    auto text = [](const Unit& unit) {
        return formatted("%lu %s", unit.count, unit.count == 1 ? unit.singular : unit.plural);
    };
    for (size_t i = 0; i < 4; ++i) {
        if (all[i].count == 0) continue;
        std::string result = text(all[i]);
        if (i + 1 < 4 && all[i + 1].count != 0) result += ", " + text(all[i + 1]);
        return result;
    }
    return "0 seconds";
}

std::string stringForLongLongWithCommas(int64_t number) {
    static const std::locale groupingLocale = makeGroupingLocale();
    std::ostringstream stream;
    stream.imbue(groupingLocale);
    stream << number;
    return stream.str();
}

bool isValidUTF8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t length = utf8SequenceLength(text.substr(pos));
        if (length == 0) return false;
        pos += length;
    }
    return true;
}

std::optional<std::string> stringWithUTF8Data(const Bytes& data) {
    std::string text(data.begin(), data.end());
    if (!isValidUTF8(text)) return std::nullopt;
    return text;
}

std::string stringByEscapingControlCharacters(std::string_view text) {
    return escapedText(text, false);
}

std::string stringForShowingName(std::string_view name) {
    return escapedText(name, true);
}

std::string stringForShowingLastPathComponent(std::string_view path) {
    const size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::string(path.substr(0, 1));
    const size_t slash = path.rfind('/', end);
    const size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    return stringForShowingName(path.substr(start, end + 1 - start));
}

std::string stringByEscapingQuotes(std::string_view text) {
    return replacingAll(text, "\"", "\\\"");
}

std::string shaHashUTF8(std::string_view text) {
    return hexShaDigest(text);
}

uint64_t unsignedLongLongValue(std::string_view text) {
    return unsignedReading(text, std::numeric_limits<uint64_t>::max());
}

int64_t longLongValue(std::string_view text) {
    return signedReading(text, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max());
}

uint32_t unsignedLongValue(std::string_view text) {
    return static_cast<uint32_t>(unsignedReading(text, std::numeric_limits<uint32_t>::max()));
}

int64_t longLongValue(std::string_view text, int base) {
    return signedReading(text, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), base);
}

uint32_t unsignedLongValue(std::string_view text, int base) {
    return static_cast<uint32_t>(unsignedReading(text, std::numeric_limits<uint32_t>::max(), base));
}

int32_t longValue(std::string_view text) {
    return static_cast<int32_t>(signedReading(text, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max()));
}

Bytes dataFromHexString(std::string_view text) {
    Bytes data(text.size() / 2);
    for (size_t i = 0; i < data.size(); ++i) {
        int high = hexDigitValue(text[2 * i]);
        int low = hexDigitValue(text[2 * i + 1]);
        data[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return data;
}

int pathDepth(std::string_view path) {
    return static_cast<int>(pathComponents(path).size()) - 1;
}

std::optional<std::string> firstPathComponent(std::string_view path) {
    auto components = pathComponents(path);
    if (components.empty()) return std::nullopt;
    return components.front();
}

std::optional<std::string> stringByDeletingFirstPathComponent(std::string_view path) {
    auto components = pathComponents(path);
    if (components.empty()) return std::nullopt;
    return joinedPath(components.begin() + 1, components.end());
}

std::string URLEscapedString(std::string_view text) {
    std::string escaped;
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            escaped += static_cast<char>(c);
        } else {
            appendPercentByte(escaped, c);
        }
    }
    return escaped;
}

std::string stringWithSubstitute(std::string_view text, std::string_view substitute,
                                 std::string_view characters) {
    std::vector<std::string_view> set;
    for (size_t pos = 0; pos < characters.size(); pos += set.back().size()) {
        set.push_back(characterAt(characters, pos));
    }
    std::string result;
    for (size_t pos = 0; pos < text.size();) {
        std::string_view character = characterAt(text, pos);
        bool inSet = std::find(set.begin(), set.end(), character) != set.end();
        result.append(inSet ? substitute : character);
        pos += character.size();
    }
    return result;
}

std::string qvrEscapeFilename(std::string_view name) {
    return travelsEncoded(name) ? encodedName(name) : qvrEscapeFilenameKeepingBytes(name);
}

std::string qvrEscapeFilenameForLog(std::string_view name) {
    if (holdsEscapedCharacter(name) || name.ends_with(' ')) return encodedName(name, true);
    return qvrEscapeFilename(name);
}

std::string qvrEscapeFilenameKeepingBytes(std::string_view name) {
    return replacingAll(name, "\n", QVREscapedNewline);
}

std::string qvrUnescapeFilename(std::string_view name) {
    std::optional<std::string> decoded = decodedName(name);
    return decoded ? *decoded : replacingAll(name, QVREscapedNewline, "\n");
}

}  // namespace tavi
