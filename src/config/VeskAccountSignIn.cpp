/*
 * Signs in by making a VeskClient for the request's URL, filling in the credentials and machine
 * identity, and asking for the machine's info. A client that cannot be made becomes the connect
 * error, with the exception text under VeskResponseKey.
 */
#include "config/VeskAccountSignIn.h"

#include "foundation/QVRException.h"
#include "model/KorvelClientFactory.h"
#include "transfer/VeskClient.h"

namespace tavi {

namespace {
// "Unable to connect": what a client that cannot even be set up amounts to.
constexpr int64_t kUnableToConnect = 0x80000001;
}  // namespace

AccountSignIn::Answer VeskAccountSignIn::signIn(const Request& request) {
    Answer answer;
    std::unique_ptr<VeskClient> made;
    try {
        made = KorvelClientFactory::accountClientForURL(request.veskURL);
    } catch (const QVRException& e) {
        answer.error = QVRError::errorForCode(kUnableToConnect, {{VeskResponseKey, e.what()}});
        return answer;
    }
    VeskClient& client = *made;
    // The client gets the shared pointer to the same atomic, so cancel() reaches it while
    // machineGetInfo runs.
    client.setCancelFlag(cancelled_);
    client.setEmail(request.email);
    client.setPassword(request.password);
    client.setMachineID(request.machineId);
    // Optional identity fields are set only when present.
    if (request.machineName) client.setMachineName(*request.machineName);
    if (request.machineSIDHash) client.setMachineSID(*request.machineSIDHash);
    if (request.machineMACHash) client.setMachineMAC(*request.machineMACHash);
    answer.error = client.machineGetInfo();
    // Quota and encryption type are read even when machineGetInfo returned an error.
    answer.quota = client.quota();
    answer.encryptionType = client.encryptionType();
    return answer;
}

}  // namespace tavi
