#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Machine.h"

namespace tavi {

// The accounts the server knows, read from the accounts file, and their
// machines under <store>/accounts. Accounts are keyed by the SHA-1 of the
// e-mail address, which is what both protocols send as the user name.
class AccountStore {
  public:
    enum class Login { ok, unknownUser, wrongPassword };

    // Accounts file: one account a line, "EMAIL PASSWORD_SHA1 [QUOTA_KIB]",
    // blank lines and lines starting with "#" ignored. A missing quota, or a
    // negative one, means unlimited.
    AccountStore(std::filesystem::path storeFolder, const std::filesystem::path& accountsFile,
                 std::string hashStart);

    Login check(const std::string& userHash, const std::string& passwordSha1) const;
    // Quota in units of 1024 bytes, -1 when unlimited.
    int64_t quotaKib(const std::string& userHash) const;

    // nullptr when the machine was never registered through the account service.
    std::shared_ptr<Machine> machine(const std::string& userHash, const std::string& machineId);
    std::shared_ptr<Machine> registerMachine(const std::string& userHash,
                                             const std::string& machineId);
    std::vector<std::shared_ptr<Machine>> machinesOf(const std::string& userHash);

    // Machine ids become folder names: letters, digits, ".", "_" and "-", not
    // starting with ".", at most 128 characters.
    static bool validMachineId(const std::string& machineId);

  private:
    struct Account {
        std::string passwordSha1;
        int64_t quotaKib = -1;
    };

    std::filesystem::path machineFolder(const std::string& userHash,
                                        const std::string& machineId) const;
    std::shared_ptr<Machine> open(const std::string& userHash, const std::string& machineId);

    std::filesystem::path folder_;
    std::string hashStart_;
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::shared_ptr<Machine>> machines_;
    std::mutex mutex_;
};

}  // namespace tavi
