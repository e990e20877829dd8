#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/QVRError.h"

namespace tavi {

// One sign-in with the account service ("machine_get_info"), as the setup assistant makes it.
// signIn runs on the sign-in thread and may take long; cancel may be called from any thread and
// makes a signIn under way answer soon (with an error). The password travels in the request only
// and is never logged.
class AccountSignIn {
  public:
    struct Request {
        std::string veskURL;
        std::string email;
        std::string password;
        std::string machineId;
        std::optional<std::string> machineName;
        std::optional<std::string> machineSIDHash;
        std::optional<std::string> machineMACHash;
    };
    struct Answer {
        std::optional<QVRError> error;  // nothing: signed in
        int64_t quota = 0;              // bytes; negative: unlimited
        int32_t encryptionType = -1;    // -1 not set, 0 the generic key, 1 a personal key
    };

    virtual ~AccountSignIn() = default;
    virtual Answer signIn(const Request& request) = 0;
    virtual void cancel() = 0;
};

}  // namespace tavi
