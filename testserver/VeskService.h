#pragma once

#include <map>
#include <string>

#include "AccountStore.h"
#include "Faults.h"
#include "ServerSettings.h"
#include "TlsConnection.h"

namespace tavi {

// The account service over HTTPS: "client/machine_get_info",
// "client/machine_set_encryption", HEAD "client/get_config", and the update
// file under "updates/". One request per connection.
class VeskService {
  public:
    VeskService(AccountStore& accounts, const ServerSettings& settings);

    void serve(TlsConnection& connection) const;

  private:
    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> query;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    struct Response {
        int status = 200;
        std::string body;
        std::map<std::string, std::string> headers;
    };

    static bool readRequest(TlsConnection& connection, Request& request);
    Response answer(const Request& request) const;
    // The SHA-1 of the e-mail when the Basic credentials are right; otherwise
    // empty, with the refusal in `refusal`.
    std::string authenticate(const Request& request, const Faults& faults,
                             std::string& refusal) const;
    Response machineGetInfo(const Request& request, const std::string& user,
                            const Faults& faults) const;
    Response machineSetEncryption(const Request& request, const std::string& user) const;
    Response getConfig(const Faults& faults) const;
    Response updateFile(const std::string& name) const;
    static void send(TlsConnection& connection, const Request& request, const Response& response);

    AccountStore& accounts_;
    const ServerSettings& settings_;
};

}  // namespace tavi
