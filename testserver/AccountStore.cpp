/*
 * Reads the accounts once in the constructor and answers login and quota questions from that map.
 * Machines live in folders under <store>/accounts/<user hash>/<machine id>. Each is opened as one
 * Machine cached per user and machine under the mutex, so every caller asking for the same machine
 * gets the same object. machine opens only folders that exist, registerMachine opens regardless,
 * and machinesOf opens every folder found.
 */
#include "AccountStore.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Digest.h"

namespace tavi {

AccountStore::AccountStore(std::filesystem::path storeFolder,
                           const std::filesystem::path& accountsFile, std::string hashStart)
    : folder_(std::move(storeFolder) / "accounts"), hashStart_(std::move(hashStart)) {
    std::ifstream in(accountsFile);
    if (!in) throw std::runtime_error("cannot read accounts file " + accountsFile.string());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string email, passwordSha1;
        // A blank line fails the first read and is skipped, as is one whose first word starts with
        // "#".
        if (!(fields >> email) || email[0] == '#') continue;
        Account account;
        // Any other line must carry a 40-character lowercase hex digest; one bad line throws and
        // no store is built.
        if (!(fields >> passwordSha1) || !isLowerHex(passwordSha1, 40)) {
            throw std::runtime_error("accounts file: bad password digest for " + email);
        }
        account.passwordSha1 = passwordSha1;
        // When the line ends here, the default of -1 stays.
        fields >> account.quotaKib;
        // Keyed by the e-mail's SHA-1; a repeated address keeps its last line.
        accounts_[sha1Hex(email)] = account;
    }
    std::filesystem::create_directories(folder_);
}

AccountStore::Login AccountStore::check(const std::string& userHash,
                                        const std::string& passwordSha1) const {
    auto it = accounts_.find(userHash);
    if (it == accounts_.end()) return Login::unknownUser;
    return sameSecret(it->second.passwordSha1, passwordSha1) ? Login::ok : Login::wrongPassword;
}

int64_t AccountStore::quotaKib(const std::string& userHash) const {
    auto it = accounts_.find(userHash);
    // Unknown users and negative quotas both read as -1.
    return it == accounts_.end() || it->second.quotaKib < 0 ? -1 : it->second.quotaKib;
}

bool AccountStore::validMachineId(const std::string& machineId) {
    // Refusing a leading "." also keeps "." and ".." from naming a folder.
    if (machineId.empty() || machineId.size() > 128 || machineId[0] == '.') return false;
    for (char c : machineId) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::filesystem::path AccountStore::machineFolder(const std::string& userHash,
                                                  const std::string& machineId) const {
    return folder_ / userHash / machineId;
}

std::shared_ptr<Machine> AccountStore::open(const std::string& userHash,
                                            const std::string& machineId) {
    auto key = userHash + "/" + machineId;
    // Callers hold mutex_. The slot is created on first use and gets a new Machine only while
    // empty.
    auto& slot = machines_[key];
    if (!slot) slot = std::make_shared<Machine>(machineFolder(userHash, machineId), hashStart_);
    return slot;
}

std::shared_ptr<Machine> AccountStore::machine(const std::string& userHash,
                                               const std::string& machineId) {
    if (!accounts_.count(userHash) || !validMachineId(machineId)) return nullptr;
    std::lock_guard lock(mutex_);
    // A machine whose folder does not exist yet gives nullptr here, unlike registerMachine.
    if (!std::filesystem::is_directory(machineFolder(userHash, machineId))) return nullptr;
    return open(userHash, machineId);
}

std::shared_ptr<Machine> AccountStore::registerMachine(const std::string& userHash,
                                                       const std::string& machineId) {
    if (!accounts_.count(userHash) || !validMachineId(machineId)) return nullptr;
    std::lock_guard lock(mutex_);
    return open(userHash, machineId);
}

std::vector<std::shared_ptr<Machine>> AccountStore::machinesOf(const std::string& userHash) {
    std::vector<std::shared_ptr<Machine>> result;
    if (!accounts_.count(userHash)) return result;
    std::error_code ec;
    // Through the error code, a user with no folder yet gets an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / userHash, ec)) {
        if (!entry.is_directory()) continue;
        std::lock_guard lock(mutex_);
        result.push_back(open(userHash, entry.path().filename().string()));
    }
    return result;
}

}  // namespace tavi
