#pragma once

#include <memory>
#include <optional>
#include <string>

#include "AccountStore.h"
#include "ContentStore.h"
#include "Faults.h"
#include "ServerSettings.h"
#include "TlsConnection.h"

namespace tavi {

// One storage-protocol connection: reads commands one after another until
// the client closes it or a failure ends it.
class KorvelSession {
  public:
    KorvelSession(TlsConnection& connection, AccountStore& accounts, ContentStore& contents,
                  const ServerSettings& settings);

    void run();

  private:
    struct Login {
        std::string user;
        std::shared_ptr<Machine> machine;
    };

    bool command(const std::string& name);
    void applyDropFaults();
    bool handshake();
    bool manifestHash();
    bool manifest();
    bool spaceUsed();
    bool backup();
    bool restore();
    // Reads the credential line ("user:password:machine", after `prefix` and
    // a colon when a prefix is given) and answers an error line when it is
    // refused. nullopt when it was refused or the connection ended.
    std::optional<Login> authenticate(const std::string& prefix = {});
    uint64_t usedBytes(const std::string& user);
    bool refuse(int code, const std::string& message = {});

    TlsConnection& connection_;
    AccountStore& accounts_;
    ContentStore& contents_;
    const ServerSettings& settings_;
    Faults faults_;
    bool countsDrops_ = false;  // "drop-times" was in force at the last command
    // The version line this connection's handshake answered; none without one.
    std::optional<std::string> announcedVersion_;
};

}  // namespace tavi
