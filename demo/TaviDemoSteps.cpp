// The steps of scripts/demo that the command-line client has no command for, under the
// demonstration's TAVI_ROOT:
//
//   tavi-demo-steps seed FOLDER
//       What the configuration application stores before a first backup: FOLDER selected
//       and the generic key chosen as the encryption type.
//   tavi-demo-steps wait
//       Waits until the service's run has ended; prints the history entry it left and its
//       files. Exit status 0 when the run succeeded.
//   tavi-demo-steps restore ACCOUNT_FILE FOLDER DESTINATION
//       Restores the newest versions of FOLDER from the storage server into DESTINATION (the
//       account file holds the e-mail address and the password, one a line) and compares the
//       two trees. Exit status 0 when they are identical.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/FolderRestore.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "model/KorvelClientFactory.h"
#include "model/ManifestSync.h"
#include "model/SettingsKeys.h"
#include "platform/bus/BackupServiceClient.h"
#include "transfer/KorvelClient.h"

using namespace tavi;

namespace {

int seed(const std::string& folder) {
    auto config = Configuration::configuration();
    if (!config) return 1;
    config->backupFilesystem().setNodeAtPath(folder, 1);
    if (!config->save()) return 1;
    config->setIntSetting(0, QVREncryptionTypeKey);
    std::printf("selected %s; encryption with the generic key\n", folder.c_str());
    return 0;
}

int wait() {
    BackupServiceClient client;
    while (client.backupRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto entry = HistoryStore::open()->lastEntry();
    if (!entry) return 1;
    std::printf("history: %s, %llu files, %llu bytes, result %u\n",
                entry->statusString().c_str(), static_cast<unsigned long long>(entry->files()),
                static_cast<unsigned long long>(entry->size()), entry->result());
    // What the history window lists for the run: a patch shows as few bytes sent of a big file.
    for (const BackedUpFile& file : entry->backedUpFiles())
        std::printf("  %-16s %9lld bytes, %9lld sent%s%s\n", file.filename.c_str(),
                    static_cast<long long>(file.fileSize), static_cast<long long>(file.patchSize),
                    file.other ? " - " : "", file.other ? file.other->c_str() : "");
    return entry->result() == 0 ? 0 : 1;
}

int restore(const std::string& accountFile, const std::string& folder,
            const std::string& destination) {
    std::ifstream account(accountFile);
    std::string email, password;
    if (!std::getline(account, email) || !std::getline(account, password)) return 1;
    auto config = Configuration::configuration();
    auto deployment = DeploymentSettings::current();
    std::unique_ptr<KorvelClient> made =
        KorvelClientFactory::clientWithCredentials(*config, email, password);
    KorvelClient& client = *made;
    // The server's manifest, not the service's copy: what a restore on another machine sees.
    auto manifest = SQLiteManifest::open(destination + ".manifest.db");
    if (!ManifestSync::syncSqliteManifest(client, manifest.get(), false)) return 1;
    const std::string& generic = deployment->genericKey();
    KorvelClient::Error error;
    if (!FolderRestore::restore(client, *manifest, Bytes(generic.begin(), generic.end()), folder,
                                destination, error)) {
        std::printf("restore FAILED: %s\n", error ? error->message().c_str() : "files missing");
        return 1;
    }
    auto before = FolderRestore::treeOf(folder);
    auto after = FolderRestore::treeOf(destination);
    for (const auto& [name, digest] : after) std::printf("  %-28s %s\n", name.c_str(), digest.c_str());
    std::printf("restored tree is %s the original (%zu entries)\n",
                before == after ? "identical to" : "DIFFERENT from", after.size());
    return before == after ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "seed" && argc == 3) return seed(argv[2]);
        if (command == "wait" && argc == 2) return wait();
        if (command == "restore" && argc == 5) return restore(argv[2], argv[3], argv[4]);
    } catch (const QVRException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: tavi-demo-steps seed FOLDER | wait | restore ACCOUNT FOLDER DEST\n");
    return 2;
}
