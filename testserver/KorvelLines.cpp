#include "KorvelLines.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tavi {

std::string errorLine(int code, const std::string& message) {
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
        default:
            return "Backend server error";
    }
}

std::vector<std::string> splitFields(std::string_view text, char separator) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        auto pos = text.find(separator, start);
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
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The runs of digits and of other characters, in order.
std::vector<std::string_view> versionRuns(std::string_view text) {
    std::vector<std::string_view> runs;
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

int compareRuns(std::string_view a, std::string_view b) {
    const bool numbers = std::isdigit(static_cast<unsigned char>(a[0])) != 0 &&
                         std::isdigit(static_cast<unsigned char>(b[0])) != 0;
    if (numbers) {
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
    return ours.size() >= theirs.size();
}

std::string unescapeName(std::string_view name) {
    static constexpr std::string_view kEscapedLineFeed = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";
    std::string plain;
    for (size_t start = 0;;) {
        const size_t found = name.find(kEscapedLineFeed, start);
        plain += name.substr(start, found - start);
        if (found == std::string_view::npos) return plain;
        plain += '\n';
        start = found + kEscapedLineFeed.size();
    }
}

}  // namespace tavi
