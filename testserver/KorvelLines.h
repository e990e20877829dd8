#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavi {

// Result codes the storage server sends in its "error:code:message" lines.
enum KorvelCode {
    kBackendError = 1,
    kInvalidLogin = 4,
    kBadPatch = 5,
    kServerError = 6,
    kNotFound = 7,
    kQuotaExceeded = 10,
    kMachineNotRecognized = 13,
    kInvalidPatch = 14,
    kUpgradeRequired = 15,
    kEncryptionNotSet = 18,
};

std::string errorLine(int code, const std::string& message);
// The code's own message, used when a line names no file.
std::string messageFor(int code);
std::vector<std::string> splitFields(std::string_view text, char separator);
// Plain decimal without sign or blanks; nullopt for anything else.
std::optional<uint64_t> parseDecimal(std::string_view text);

}  // namespace tavi
