#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/QVRError.h"

// Text helpers and result codes of the storage server's line protocol.

namespace tavi {

inline constexpr int64_t kCancelledByUser = -9;
inline constexpr int64_t kUnknownBackendError = -252;
inline constexpr int64_t kUnableToConnect = 0x80000001;
// An answer the client cannot use: malformed counts, lines or missing acknowledgements.
inline constexpr int64_t kProtocolError = 0x80000002;
inline constexpr int64_t kConnectionLost = 0x80000003;

struct ServerURL {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
};
// "scheme://host[:port][/path]"; the port is 0 when missing or not a number.
ServerURL parseServerURL(std::string_view url);

std::vector<std::string> splitFields(std::string_view text, char separator);

// A decimal integer after optional blanks and sign; trailing text is ignored.
// Nothing when no digit follows, or when the value does not fit.
std::optional<int64_t> leadingInteger(std::string_view text);

// Compares version texts run by run (digits numerically, letters and other
// characters as text): "1.0.10.0" is newer than "1.0.4.0". Answers <0, 0 or >0.
int compareVersions(std::string_view a, std::string_view b);

// Sets `error` and answers nothing, for one-line failure returns.
inline std::nullopt_t fail(std::optional<QVRError>& error, QVRError value) {
    error = std::move(value);
    return std::nullopt;
}

// Sets `error` and answers false.
inline bool failed(std::optional<QVRError>& error, QVRError value) {
    error = std::move(value);
    return false;
}

}  // namespace tavi
