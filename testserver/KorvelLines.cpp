/*
 * Helpers for the line protocol: error lines, field splitting, strict decimal parsing, version
 * comparison by runs, and names turned back into the client's bytes. unescapeName first tries the
 * "//" percent form through decodedName. That form is accepted only when the decoded bytes could
 * not travel plainly; otherwise each escaped line-feed sequence becomes a line feed again.
 */
#include "KorvelLines.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavi {

std::string errorLine(int code, const std::string& message) {
    // For example errorLine(7, "x") gives "error:7:x\n".
    return "error:" + std::to_string(code) + ":" + message + "\n";
}

std::string messageFor(int code) {
    switch (code) {
        case kInvalidLogin:
            return "Invalid username and/or password";
        case kNotFound:
            return "Requested file not found";
        case kQuotaExceeded:
            return "Backup size exceeds quota";
        case kMachineNotRecognized:
            return "Machine not recognized";
        case kInvalidPatch:
            return "Invalid file patch";
        case kUpgradeRequired:
            return "Client update required";
        case kEncryptionNotSet:
            return "Encryption type not set";
        // Codes without a text of their own, kBackendError, kBadPatch and kServerError among them,
        // get this generic message.
        default:
            return "Backend server error";
    }
}

std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        auto pos = text.find(separator, start);
        // When pos is npos, the length reaches past the end and substr takes the rest, so "a::b"
        // gives "a", "", "b" and a trailing separator adds one empty field.
        fields.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos) return fields;
        start = pos + 1;
    }
}

namespace {

// The whole text as one decimal number of type T.
template <typename T>
std::optional<T> wholeDecimal(std::string_view text) {
    T value = 0;
    if (text.empty()) return std::nullopt;
    // from_chars accepts no leading '+' or blanks, accepts '-' only for signed T, and reports
    // overflow as an error.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The runs of digits and of other characters, in order.
std::vector<std::string_view> versionRuns(std::string_view text) {
    std::vector<std::string_view> runs;
    // For example "1.10rc2" splits into "1", ".", "10", "rc", "2".
    for (size_t start = 0; start < text.size();) {
        const bool digits = std::isdigit(static_cast<unsigned char>(text[start])) != 0;
        size_t end = start + 1;
        while (end < text.size() &&
               (std::isdigit(static_cast<unsigned char>(text[end])) != 0) == digits) {
            ++end;
        }
        runs.push_back(text.substr(start, end - start));
        start = end;
    }
    return runs;
}

// Both runs come from versionRuns, so neither is empty and a[0] and b[0] exist.
int compareRuns(std::string_view a, std::string_view b) {
    const bool numbers = std::isdigit(static_cast<unsigned char>(a[0])) != 0 &&
                         std::isdigit(static_cast<unsigned char>(b[0])) != 0;
    if (numbers) {
        // Leading zeros go, and an all-zero run becomes empty, so "007" equals "7". After that a
        // longer digit run is the larger number, and runs of equal length compare correctly as
        // text.
        a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
        b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

}  // namespace

std::optional<uint64_t> parseDecimal(std::string_view text) {
    return wholeDecimal<uint64_t>(text);
}

std::optional<int64_t> parseSignedDecimal(std::string_view text) {
    return wholeDecimal<int64_t>(text);
}

bool versionAtLeast(std::string_view version, std::string_view minimum) {
    const auto ours = versionRuns(version);
    const auto theirs = versionRuns(minimum);
    for (size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        if (int order = compareRuns(ours[i], theirs[i]); order != 0) return order > 0;
    }
    // When every shared run is equal, the longer text is newer: "1.0" against "1.0.1" gives false,
    // and equal run counts give true.
    return ours.size() >= theirs.size();
}

namespace {

// Whether `text` is well-formed UTF-8: no stray, overlong or surrogate sequence, nothing
// above U+10FFFF.
bool isUTF8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The lead byte sets the sequence length. C0, C1, F5..FF and continuation bytes 80..BF in
        // lead position give 0 and fail.
        size_t length = byte < 0x80 ? 1 : byte >= 0xC2 && byte <= 0xDF ? 2
                      : byte >= 0xE0 && byte <= 0xEF ? 3 : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four.
        uint32_t code = length == 1 ? byte : byte & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code point each length may carry; E0 80 80 decodes to 0, below 0x800, and
        // is rejected as overlong.
        static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Only upper-case hex digits are accepted, so "%2a" makes the name fail this form.
int upperHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kEscapedLineFeed = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";

// A name that is not UTF-8, holds the escaped line feed or starts with "//" travels as "//"
// and its bytes, every byte outside a UTF-8 character, "%" and line feed written as "%XX";
// nothing when `name` is not that form.
std::optional<std::string> decodedName(std::string_view name) {
    if (!name.starts_with("//")) return std::nullopt;
    std::string bytes;
    for (size_t i = 2; i < name.size(); ++i) {
        // A raw line feed cannot appear in this form.
        if (name[i] == '\n') return std::nullopt;
        if (name[i] != '%') {
            bytes += name[i];
            continue;
        }
        // Two characters must follow '%', so a name ending in "%4" fails.
        const int high = i + 2 < name.size() ? upperHex(name[i + 1]) : -1;
        const int low = high < 0 ? -1 : upperHex(name[i + 2]);
        if (low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // The form counts only when the plain form could not carry the name: "//abc" decodes to "abc",
    // which needs none of these, so the name stays the plain "//abc".
    const bool encoded = !isUTF8(bytes) || bytes.find(kEscapedLineFeed) != std::string::npos ||
                         bytes.starts_with("//");
    if (!encoded) return std::nullopt;
    return bytes;
}

}  // namespace

std::string unescapeName(std::string_view name) {
    if (auto bytes = decodedName(name)) return *bytes;
    std::string plain;
    for (size_t start = 0;;) {
        // The plain form: each escaped line-feed sequence becomes '\n', and substr with npos takes
        // the rest.
        const size_t found = name.find(kEscapedLineFeed, start);
        plain += name.substr(start, found - start);
        if (found == std::string_view::npos) return plain;
        plain += '\n';
        start = found + kEscapedLineFeed.size();
    }
}

}  // namespace tavi
