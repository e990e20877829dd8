// Backups for the restore application's screenshots: stores an account in the state.db of
// $TAVI_ROOT, registers the machine with the account service named in the deployment file and
// uploads a few small backups of a made-up home folder to the storage server, each at the
// backup time the server is told to use (the "backup-time" fault of tavi-testserver's control
// file). Not installed.
//
//     tavi-restore-seed EMAIL PASSWORD CONTROL_FILE
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRLog.h"
#include "model/Configuration.h"
#include "model/KorvelClientFactory.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelTestItems.h"
#include "transfer/VeskClient.h"

using namespace tavi;

namespace {

struct Backup {
    uint32_t time;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
};

// Readable text of about `size` bytes, so the sizes shown look like a home folder's.
std::string text(const std::string& line, size_t size) {
    std::string content;
    while (content.size() < size) content += line + "\n";
    return content;
}

std::vector<Backup> backups() {
    const std::string home = "/home/ann/";
    // 12, 13 and 14 March 2024, afternoon and evening in UTC.
    return {
        {1710252000,
         {{home + "Documents/Archive.zip", text("PK archive", 60000)},
          {home + "Documents/Letters/to-bob.txt", text("Dear Bob, all is well here.", 2200)},
          {home + "Documents/budget.csv", text("2024-03,rent,950.00", 18000)},
          {home + "Documents/notes.md", text("- call the plumber", 900)},
          {home + "Pictures/beach.jpg", text("JFIF beach", 24000)},
          {home + "Pictures/garden.jpg", text("JFIF garden", 31000)}}},
        {1710348300,
         {{home + "Documents/notes.md", text("- call the plumber (done)", 1400)},
          {home + "Documents/Letters/to-carol.txt", text("Dear Carol, thank you.", 3100)}}},
        {1710453900,
         {{home + "Music/song.ogg", text("OggS", 42000)},
          {home + "Documents/budget.csv", text("2024-03,rent,960.00", 18500)}}},
    };
}

bool registerMachine(Configuration& config, const std::string& email, const std::string& password) {
    std::unique_ptr<VeskClient> client = KorvelClientFactory::accountClientForConfiguration(config);
    VeskClient& vesk = *client;
    vesk.setEmail(email);
    vesk.setPassword(password);
    if (auto error = vesk.machineGetInfo()) {
        std::fprintf(stderr, "sign-in failed: %s\n", error->message().c_str());
        return false;
    }
    vesk.setEncryptionType(0);
    if (auto error = vesk.machineSetEncryption()) {
        std::fprintf(stderr, "setting the encryption type failed: %s\n", error->message().c_str());
        return false;
    }
    return true;
}

bool upload(Configuration& config, const Backup& backup, const std::string& controlFile,
            const std::filesystem::path& segments) {
    std::ofstream(controlFile) << "backup-time=" << backup.time << "\n";
    Bytes key = KorvelClientFactory::contentKeyForConfiguration(config);
    Encrypter encrypter(key);
    KorvelClient::UploadBatch batch;
    auto add = [&](const std::string& name, const std::string& plain) {
        Bytes data = *encrypter.encryptData(Bytes(plain.begin(), plain.end()), true);
        batch.push_back(std::make_shared<test::TestUploadItem>(
            segments, name, std::string(data.begin(), data.end())));
    };
    for (const auto& [name, content] : backup.files) add(name, content);
    add("simple.map", "category map");
    std::unique_ptr<KorvelClient> client = KorvelClientFactory::clientForConfiguration(config);
    KorvelClient::Error error;
    if (!client->backupFiles(batch, error)) {
        std::fprintf(stderr, "backup failed: %s\n", error ? error->message().c_str() : "?");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tavi-restore-seed EMAIL PASSWORD CONTROL_FILE\n");
        return 2;
    }
    std::unique_ptr<Configuration> config = Configuration::configuration();
    if (!config) return 1;
    config->setUsername(argv[1]);
    config->setPassword(argv[2]);
    config->save();
    if (!registerMachine(*config, argv[1], argv[2])) return 1;
    const std::filesystem::path segments =
        std::filesystem::temp_directory_path() / ("tavi-restore-seed-" + std::to_string(getpid()));
    std::filesystem::create_directories(segments);
    bool uploaded = true;
    for (const Backup& backup : backups()) {
        uploaded = uploaded && upload(*config, backup, argv[3], segments);
    }
    std::ofstream(argv[3]).close();
    std::filesystem::remove_all(segments);
    return uploaded ? 0 : 1;
}
