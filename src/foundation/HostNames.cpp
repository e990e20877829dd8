/*
 * Checks host-name text against DNS rules: isDnsName splits at dots and hands each piece to
 * isDnsLabel, which checks length, characters and the hyphen rule.
 */
#include "foundation/HostNames.h"

namespace tavi {

namespace {

constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxNameLength = 253;

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool isDnsLabel(std::string_view text) {
    if (text.empty() || text.size() > kMaxLabelLength) return false;
    if (text.front() == '-' || text.back() == '-') return false;
    for (char c : text) {
        if (!isLabelCharacter(c)) return false;
    }
    return true;
}

bool isDnsName(std::string_view text) {
    if (text.empty() || text.size() > kMaxNameLength) return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        // An empty piece fails, so "a..b", ".a" and "a." are refused; with no dot left, the
        // substring takes the rest: "example.com" checks "example" then "com".
        if (!isDnsLabel(text.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace tavi
