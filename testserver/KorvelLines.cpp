#include "KorvelLines.h"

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

std::optional<uint64_t> parseDecimal(std::string_view text) {
    uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace tavi
