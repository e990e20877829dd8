/*
 * Helpers for the server's line protocol: URL and field splitting, lenient integer parsing, and
 * version comparison. compareVersions splits each text into runs of digits, letters or other
 * characters and compares them pairwise.
 */
#include "transfer/KorvelProtocol.h"

#include <cctype>
#include <charconv>

namespace tavi {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

enum class RunKind { Digits, Letters, Other };

RunKind kindOf(char c) {
    if (isDigit(c)) return RunKind::Digits;
    if (std::isalpha(static_cast<unsigned char>(c))) return RunKind::Letters;
    return RunKind::Other;
}

// Splits "1.0b2" into "1", ".", "0", "b", "2".
std::vector<std::string_view> versionRuns(std::string_view text) {
    std::vector<std::string_view> runs;
    size_t start = 0;
    // A run ends where the character kind changes or the text ends; empty text yields no runs.
    for (size_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || kindOf(text[i]) != kindOf(text[start])) {
            runs.push_back(text.substr(start, i - start));
            start = i;
        }
    }
    return runs;
}

// Leading zeros are stripped down to one digit, so a longer text is the larger number: "010"
// against "9" becomes "10" against "9" and answers 1.
int compareDigits(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

ServerURL parseServerURL(std::string_view url) {
    ServerURL result;
    auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return result;
    result.scheme = std::string(url.substr(0, schemeEnd));
    auto rest = url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find('/'));
    auto colon = rest.rfind(':');
    result.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
        auto port = leadingInteger(rest.substr(colon + 1));
        if (port && *port > 0 && *port <= 65535) result.port = static_cast<uint16_t>(*port);
    }
    return result;
}

// Empty fields are kept: "a||b" gives "a", "", "b", and empty text gives one empty field.
std::vector<std::string> splitFields(std::string_view text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        fields.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

// from_chars itself accepts "-" but not "+", hence the skip; an overflowing value gives nothing.
std::optional<int64_t> leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    int64_t value = 0;
    auto begin = text.data() + i;
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc() || end == begin) return std::nullopt;
    return value;
}

// If every shared run is equal, more runs is newer: "1.0" against "1.0.1" answers -1.
int compareVersions(std::string_view a, std::string_view b) {
    auto runsA = versionRuns(a);
    auto runsB = versionRuns(b);
    for (size_t i = 0; i < runsA.size() && i < runsB.size(); ++i) {
        int order = 0;
        if (isDigit(runsA[i][0]) && isDigit(runsB[i][0])) {
            order = compareDigits(runsA[i], runsB[i]);
        } else {
            int c = runsA[i].compare(runsB[i]);
            order = c < 0 ? -1 : c > 0 ? 1 : 0;
        }
        if (order != 0) return order;
    }
    if (runsA.size() == runsB.size()) return 0;
    return runsA.size() < runsB.size() ? -1 : 1;
}

}  // namespace tavi
