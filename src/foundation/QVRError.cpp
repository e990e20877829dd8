/*
 * Makes QVRError values from one table of result codes. The table is read into two maps, code to
 * message and code to code name, each built on the first call of messages() or codeNames() and
 * kept for the life of the process. Every lookup by code goes through lookupCode. An error keeps
 * its texts in its user-information dictionary, and the accessors read them back from there.
 */
#include "foundation/QVRError.h"

namespace tavi {

namespace {

// One row of the table: message and codeName point to string literals, which live for the whole
// process.
struct CodeRow {
    uint32_t code;
    const char* message;
    const char* codeName;
};

// Messages and code names are shown to users and sent to the error-information page, so
// they stay exactly as they have always read.
const CodeRow kCodeRows[] = {
    {0, "No error", "none"},
    {1, "Backend server error", "TaviServerError0"},
    {2, "User account already exists", "AccountError0"},
    {3, "User account does not exist", "AccountError1"},
    {4, "Invalid username and/or password", "AccountError2"},
    {5, "Backend server error", "TaviServerError1"},
    {6, "Backend server error", "TaviServerError2"},
    {7, "Requested file not found", "TaviServerError3"},
    {8, "Backend server error", "TaviServerError4"},
    {9, "Backend server error", "TaviServerError5"},
    {10, "Backup size exceeds quota", "AccountError3"},
    {11, "User account in use", "TaviServerError6"},
    {12, "Backend server error", "TaviServerError7"},
    {13, "Machine not recognized", "AccountError4"},
    {14, "Invalid file patch", "TaviServerError8"},
    {15, "Client update required", "TaviClientError"},
    {16, "Rebuilding quota, try again", "TaviServerError16"},
    {17, "Server busy, try again", "TaviServerError17"},
    {18, "Encryption type not set", "EncryptionError5"},
    {static_cast<uint32_t>(-1), "Backend server error", "TaviServerError17"},
    {static_cast<uint32_t>(-2), "Backend server error", "TaviServerError11"},
    {static_cast<uint32_t>(-5), "Unable to determine encryption preference", "EncryptionError2"},
    {static_cast<uint32_t>(-6), "Unable to set encryption preference", "EncryptionError1"},
    {static_cast<uint32_t>(-7), "Unable to prepare files for backup", "TaviClientError4"},
    {static_cast<uint32_t>(-8), "Encryption settings do not match", "EncryptionError0"},
    {static_cast<uint32_t>(-9), "Cancelled by user", "CancelError0"},
    {static_cast<uint32_t>(-17), "Client error", "TaviClientError"},
    {static_cast<uint32_t>(-18), "Duplicate referral machine detected", "ReferrerFraud0"},
    {static_cast<uint32_t>(-252), "Unknown backend service error", "TaviClientError3"},
    {static_cast<uint32_t>(-253), "Bad message from backup servers", "TaviClientError2"},
    {0x80000000, "Unable to connect to backup servers", "ConnectionError0"},
    {0x80000001, "Unable to connect to backup servers", "ConnectionError1"},
    {0x80000002, "Connection lost", "ConnectionError2"},
    {0x80000003, "Connection lost", "ConnectionError3"},
    {0x80000004, "Connection lost", "ConnectionError4"},
    {0x80000005, "Connection lost", "ConnectionError5"},
    {0x8000000e, "Too many machines on account", "AccountError5"},
    {0x8000000f, "Unable to create machine account", "AccountError5"},
    {0x80000011, "Backend serivce database error", "TaviServerError9"},
    {0x80000019, "Password does not meet complexity requirements", "AccountError7"},
    {0x8000001a, "Password change required", "AccountError8"},
    {0xff000000, "Tavi has not been configured", "TaviClientError6"},
    {0xff000002, "Autologin not set", "TaviClientError8"},
    {0xff000003, "Backup sets were left out", "TaviClientError9"},
};

// Codes the table lacks read as this one.
constexpr uint32_t kFallbackCode = static_cast<uint32_t>(-17);

// Copies one column of every row, picked by a pointer to member, into a map keyed by code; emplace
// keeps the first row should two rows ever share a code.
std::unordered_map<uint32_t, std::string> makeTable(const char* CodeRow::*column) {
    std::unordered_map<uint32_t, std::string> table;
    for (const CodeRow& row : kCodeRows) table.emplace(row.code, row.*column);
    return table;
}

const std::string& lookupCode(const std::unordered_map<uint32_t, std::string>& table,
                              int64_t code) {
    // The cast keeps only the low 32 bits, so -17 reads as 0xffffffef and a code of 0x100000007
    // reads as 7.
    auto found = table.find(static_cast<uint32_t>(code));
    // at() relies on the kFallbackCode row being in the table: without it an unknown code throws
    // std::out_of_range. Example: 42 is not in the table, so it gets "Client error".
    return found != table.end() ? found->second : table.at(kFallbackCode);
}

Dict mergedUserInfo(Dict built, const Dict& given) {
    // insert_or_assign lets a given entry replace the built one under the same key, so a caller
    // can put its own text under QVRErrorMessageKey.
    for (const auto& [key, value] : given) built.insert_or_assign(key, value);
    return built;
}

}  // namespace

QVRError QVRError::errorForCode(int64_t code, const Dict& userInfo) {
    const std::string& message = messageForCode(code);
    Dict built{{QVRErrorMessageKey, message},
               {QVRLocalizedDescriptionKey, message},
               {QVRErrorCodeNameKey, codeNameForCode(code)}};
    return QVRError(code, mergedUserInfo(std::move(built), userInfo));
}

QVRError QVRError::errorWithMessage(const std::string& message, const Dict& userInfo) {
    Dict built{{QVRErrorMessageKey, message}, {QVRLocalizedDescriptionKey, message}};
    // Code 0 is not looked up here: the message is the caller's, although the table reads code 0
    // as "No error".
    return QVRError(0, mergedUserInfo(std::move(built), userInfo));
}

const std::string& QVRError::messageForCode(int64_t code) {
    return lookupCode(messages(), code);
}

const std::string& QVRError::codeNameForCode(int64_t code) {
    return lookupCode(codeNames(), code);
}

const std::unordered_map<uint32_t, std::string>& QVRError::messages() {
    // A function-local static is built once, on first use, and its initialization is safe against
    // concurrent first calls; the returned reference lasts for the process.
    static const auto table = makeTable(&CodeRow::message);
    return table;
}

const std::unordered_map<uint32_t, std::string>& QVRError::codeNames() {
    static const auto table = makeTable(&CodeRow::codeName);
    return table;
}

const std::string& QVRError::message() const {
    // These read only the user information, so an entry a caller passed under one of these keys is
    // what they return, not the table's text.
    return lookup(userInfo_, QVRErrorMessageKey).asString();
}

const std::string& QVRError::localizedDescription() const {
    return lookup(userInfo_, QVRLocalizedDescriptionKey).asString();
}

const std::string& QVRError::codeName() const {
    return lookup(userInfo_, QVRErrorCodeNameKey).asString();
}

}  // namespace tavi
