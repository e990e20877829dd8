#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "runtime/Value.h"

namespace tavi {

inline constexpr char QVRErrorDomain[] = "com.tavi.ErrorDomain";
// User-information keys.
inline constexpr char QVRErrorMessageKey[] = "ErrorMessageKey";
inline constexpr char QVRErrorCodeNameKey[] = "ErrorCodeNameKey";
inline constexpr char QVRLocalizedDescriptionKey[] = "LocalizedDescription";

// A failure reported to the user or stored in the backup history: a result code of the
// system's one error domain with an English message and a short code name. Codes are
// looked up by their unsigned 32-bit reading, so -17 and 0xffffffef are one code; a code
// the table lacks takes the message and name of -17 while the error keeps its own code.
class QVRError {
  public:
    // The code's message under QVRErrorMessageKey and QVRLocalizedDescriptionKey and its
    // name under QVRErrorCodeNameKey, then the given entries, which win on equal keys.
    static QVRError errorForCode(int64_t code, const Dict& userInfo = {});
    // Code 0 with the given message and no code name.
    static QVRError errorWithMessage(const std::string& message, const Dict& userInfo = {});

    static const std::string& messageForCode(int64_t code);
    static const std::string& codeNameForCode(int64_t code);
    static const std::unordered_map<uint32_t, std::string>& messages();
    static const std::unordered_map<uint32_t, std::string>& codeNames();

    std::string domain() const { return QVRErrorDomain; }
    int64_t code() const { return code_; }
    const Dict& userInfo() const { return userInfo_; }
    const std::string& message() const;
    const std::string& localizedDescription() const;
    // "" when the error has none.
    const std::string& codeName() const;

  private:
    QVRError(int64_t code, Dict userInfo) : code_(code), userInfo_(std::move(userInfo)) {}

    int64_t code_;
    Dict userInfo_;
};

}  // namespace tavi
