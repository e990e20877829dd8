// The steps of scripts/demo that the command-line client has no command for, under the
// demonstration's TAVI_ROOT:
//
//   tavi-demo-steps seed FOLDER
//       What the configuration application stores before a first backup: FOLDER selected
//       and the generic key chosen as the encryption type.
//   tavi-demo-steps wait
//       Waits until the service's run has ended, ten minutes at most; prints the history entry
//       it left and its files. Exit status 0 when the run succeeded.
//   tavi-demo-steps restore FOLDER DESTINATION
//       Restores FOLDER as Tavi Restore does, for the stored account: the manifest synced from
//       the storage server, the newest backup time of its menu, the folder selected and restored
//       into DESTINATION, where it lands under its own name. Then compares the two trees. Exit
//       status 0 when they are identical.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "model/SettingsKeys.h"
#include "backup/client/BackupServiceClient.h"
#include "demo/support/ApplicationRestore.h"
#include "demo/support/FileTree.h"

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

// The demonstration's runs take well under a minute at the upload cap.
constexpr auto kRunLimit = std::chrono::minutes(10);

int wait() {
    BackupServiceClient client;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (client.backupRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::printf("the backup did not end within 10 minutes (log: var/log/tavi/Tavi.log)\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto entry = HistoryStore::open()->lastEntry();
    if (!entry) return 1;
    // The selection's count alone read as that many files sent: say what the run did with them.
    uint64_t sent = 0;
    uint64_t alreadyThere = 0;
    for (const BackedUpFile& file : entry->backedUpFiles()) {
        if ((file.flags & HistoryEntry::kFlagSent) == HistoryEntry::kFlagSent) ++sent;
        if ((file.flags & HistoryEntry::kFlagAlreadyOnServer) == HistoryEntry::kFlagAlreadyOnServer)
            ++alreadyThere;
    }
    const uint64_t handled = sent + alreadyThere + entry->failures();
    const uint64_t unchanged = entry->files() > handled ? entry->files() - handled : 0;
    std::printf("history: %s, result %u; of the %llu selected files (%llu bytes) %llu sent, "
                "%llu unchanged",
                entry->statusString().c_str(), entry->result(),
                static_cast<unsigned long long>(entry->files()),
                static_cast<unsigned long long>(entry->size()),
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(unchanged));
    if (alreadyThere)
        std::printf(", %llu already on the server", static_cast<unsigned long long>(alreadyThere));
    if (entry->failures())
        std::printf(", %llu failed", static_cast<unsigned long long>(entry->failures()));
    std::printf("\n");
    // What the history window lists for the run: a patch shows as few bytes sent of a big file.
    for (const BackedUpFile& file : entry->backedUpFiles())
        std::printf("  %-16s %9lld bytes, %9lld sent%s%s\n", file.filename.c_str(),
                    static_cast<long long>(file.fileSize), static_cast<long long>(file.patchSize),
                    file.other ? " - " : "", file.other ? file.other->c_str() : "");
    return entry->result() == 0 ? 0 : 1;
}

int restore(const std::string& folder, const std::string& destination) {
    ApplicationRestore restore(destination + ".manifest.db");
    if (restore.failed()) {
        std::printf("restore FAILED: %s\n", restore.failed()->c_str());
        return 1;
    }
    if (!restore.backupTimes().empty()) {
        std::printf("restoring %s as it was at backup time %lld, the newest of %zu\n",
                    folder.c_str(), static_cast<long long>(restore.backupTimes().front()),
                    restore.backupTimes().size());
    }
    if (auto failure = restore.restoreFolder(folder, destination)) {
        std::printf("restore FAILED: %s\n", failure->c_str());
        return 1;
    }
    const std::string restored =
        destination + "/" + std::filesystem::path(folder).filename().string();
    auto before = fileTree(folder);
    auto after = fileTree(restored);
    for (const auto& [name, digest] : after) std::printf("  %-28s %s\n", name.c_str(), digest.c_str());
    std::printf("restored tree %s is %s the original (%zu entries)\n", restored.c_str(),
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
        if (command == "restore" && argc == 4) return restore(argv[2], argv[3]);
    } catch (const QVRException& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: tavi-demo-steps seed FOLDER | wait | restore FOLDER DEST\n");
    return 2;
}
