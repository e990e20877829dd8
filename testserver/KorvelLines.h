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
// The fields between each separator; an empty text is one empty field.
std::vector<std::string> splitAt(std::string_view text, char separator);
// Plain decimal without sign or blanks; nullopt for anything else.
std::optional<uint64_t> parseDecimal(std::string_view text);
// The same with an optional leading minus sign.
std::optional<int64_t> parseSignedDecimal(std::string_view text);
// Whether `version` is `minimum` or newer, comparing run by run: runs of
// digits by their value, other runs as text; a text that ends where the
// other goes on is the older.
bool versionAtLeast(std::string_view version, std::string_view minimum);
// A name as the line protocol carries it, as the client's bytes again: a name that is not
// UTF-8, or holds the escaped line feed (the three characters U+21B5 U+23CE U+240D) itself,
// from its "//" form, any other with each escaped line feed a line feed again.
std::string unescapeName(std::string_view name);

}  // namespace tavi
