// A walk through what the system can do so far, on this machine, under a
// private TAVI_ROOT: worker threads handing messages to the main thread, the
// shared log written and rotated, the four databases, one file taken through
// the data path to erasure-coded fragments and back, with an account a sample
// folder backed up twice (the second time one changed block as a patch) and
// restored, and a new file catalogued by the running service without a scan.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupService.h"
#include "backup/ChangeDetection.h"
#include "backup/PrepareFilesThread.h"
#include "backup/PreparedFileQueue.h"
#include "backup/RunTemporaryFolder.h"
#include "erasure/reed_solomon.h"
#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/HistoryDatabase.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "foundation/QVRLogRotater.h"
#include "foundation/SQLiteManifestDatabase.h"
#include "foundation/ScanCacheDatabase.h"
#include "foundation/ThreadUtilities.h"
#include "foundation/ThreadWorker.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/FolderRestore.h"
#include "model/ManifestSync.h"
#include "model/PreparedFileUpload.h"
#include "model/KeyManager.h"
#include "model/PatchInfo.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "runtime/RunLoop.h"
#include "runtime/ThreadRecord.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelClient.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRDataOutputStream.h"
#include "transfer/QVRFileInputStream.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/QVRRDiffFilterInputStream.h"
#include "transfer/RDiffSignature.h"
#include "transfer/QVRRSOutputStream.h"
#include "transfer/Sha0.h"
#include "transfer/VeskClient.h"

namespace fs = std::filesystem;
using namespace tavi;

namespace {

// Prints a blank line, then the title after "== ", so each demonstration's output starts as its
// own block.
void heading(const char* text) {
    std::printf("\n== %s\n", text);
}

// A worker that names its thread, logs, and hands three lines to the main
// thread, which prints them as its run loop serves them.
class GreetingWorker : public ThreadWorker {
  public:
    // Holds `received` by reference, so the vector must outlive the worker and every closure it
    // queues; in demoThreads both workers and the vector live until the function returns, after
    // the main run loop has run those closures.
    GreetingWorker(std::string name, std::shared_ptr<ThreadRecord> mainThread,
                   std::vector<std::string>& received)
        : name_(std::move(name)), mainThread_(std::move(mainThread)), received_(received) {}

  protected:
    // Runs on the worker's own thread. Each closure captures `this` and a copy of the text and is
    // queued for the main thread, so only the main thread touches `received_`. The return value is
    // what wait() hands back: 7 for "prepare" and 4 for "send".
    int doThread() override {
        setThreadName(name_);
        for (int i = 1; i <= 3; ++i) {
            QVRLog("sending message %d", i);
            std::string text = name_ + " says hello #" + std::to_string(i);
            performInThread(mainThread_, [this, text] { received_.push_back(text); });
        }
        return static_cast<int>(name_.size());
    }

  private:
    std::string name_;
    std::shared_ptr<ThreadRecord> mainThread_;
    std::vector<std::string>& received_;
};

// Message passing is prepared before either worker starts. Both are joined with wait() before the
// main run loop runs, so nothing arrives in `received` until runForInterval(0.1) serves the queued
// closures; only then are the lines printed.
void demoThreads() {
    heading("Worker threads and inter-thread messages");
    prepareForInterThreadMessages();
    std::vector<std::string> received;
    GreetingWorker prepare("prepare", ThreadRecord::current(), received);
    GreetingWorker send("send", ThreadRecord::current(), received);
    prepare.start();
    send.start();
    int prepareResult = prepare.wait();
    int sendResult = send.wait();
    runForInterval(0.1);
    for (const auto& line : received) std::printf("main received: %s\n", line.c_str());
    std::printf("worker results: prepare=%d send=%d\n", prepareResult, sendResult);
}

// Prints at most `lines` lines, indented, and stops early without error if the file is shorter or
// cannot be opened.
void printHead(const std::string& path, int lines) {
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < lines && std::getline(in, line); ++i) std::printf("  %s\n", line.c_str());
}

// Uses the error_code overload, so a missing file, such as a ".1" generation not yet rotated,
// shows as 0 bytes instead of throwing.
uintmax_t sizeOr0(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void demoLogRotation() {
    heading("The shared log and its rotation");
    const std::string log = logFilePath();
    // A small limit and a fast check so the demonstration rotates at once;
    // the service uses 5,000,000 bytes and 900 s.
    QVRLogRotater rotater(log, -1, 4000, 0.2);
    for (int i = 0; i < 60; ++i) QVRLog("demonstration line %d of the shared log", i);
    std::printf("log %s: %ju bytes before the check\n", log.c_str(), sizeOr0(log));
    // Serves the run loop for 0.5 s, longer than the rotater's 0.2 s check, so the size check can
    // run and move the oversized log to ".1" before the next line is logged.
    runForInterval(0.5);
    // Written after the rotation, so it starts the new current log while the 60 demonstration
    // lines stay in the older generation printed below.
    QVRLog("first line after the rotation");
    std::printf("after rotation: %s %ju bytes, %s.1 %ju bytes\n", log.c_str(), sizeOr0(log),
                log.c_str(), sizeOr0(log + ".1"));
    std::printf("the older generation begins with:\n");
    printHead(log + ".1", 7);
}

// Opens the named file in the application-support folder, runs setup() on it and lists every table
// and view from sqlite_master in name order. A null name is shown as an empty string.
void describeDatabase(QVRDatabase& db, const char* fileName) {
    db.open(applicationSupportDirectory() + "/" + fileName, QVRDatabase::kFileMode);
    db.setup();
    std::string tables;
    auto rows = db.executeQuery(
        "SELECT name FROM sqlite_master WHERE type IN ('table','view') ORDER BY name");
    while (rows.nextRow()) tables += " " + rows.stringForIndex(0).value_or("");
    std::printf("%-12s schema version %d:%s\n", fileName, db.readSchemaVersion(), tables.c_str());
}

void demoDatabases() {
    heading("The four local databases");
    std::printf("application-support folder: %s\n", applicationSupportDirectory().c_str());
    ConfigurationDatabase state;
    ScanCacheDatabase cache;
    SQLiteManifestDatabase manifest;
    HistoryDatabase history;
    describeDatabase(state, ConfigurationDatabase::kFileName);
    describeDatabase(cache, ScanCacheDatabase::kFileName);
    describeDatabase(manifest, SQLiteManifestDatabase::kFileName);
    describeDatabase(history, HistoryDatabase::kFileName);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rebuilds the upload from the fragment files that are left, block by block,
// as the storage server does.
Bytes rebuildFromFragments(const std::string& base, uint64_t length, int missingFrom) {
    std::vector<Bytes> fragments;
    for (int i = 0; i < QVRRSOutputStream::kFragments; ++i)
        fragments.push_back(i >= missingFrom && i < missingFrom + 3
                                ? Bytes{}
                                : readFile(base + "." + std::to_string(i)));
    Bytes upload;
    const uint64_t fullFragment = QVRRSOutputStream::kBlockSize / QVRRSOutputStream::kDataFragments;
    for (uint64_t offset = 0, pos = 0; pos < length; offset += fullFragment) {
        uint64_t blockLength = std::min<uint64_t>(QVRRSOutputStream::kBlockSize, length - pos);
        int fragsize = static_cast<int>((blockLength + 8) / 9);
        std::vector<unsigned char*> pointers;
        for (auto& fragment : fragments)
            pointers.push_back(fragment.empty() ? nullptr : fragment.data() + offset);
        int outlen = 0;
        unsigned char* block =
            rs_decode(QVRRSOutputStream::getCachedRS(), pointers.data(), fragsize, &outlen);
        if (!block) return {};
        upload.insert(upload.end(), block, block + blockLength);
        // The decoded block is released with free, so its buffer belongs to this caller.
        std::free(block);
        pos += blockLength;
    }
    return upload;
}

void demoDataPath() {
    heading("One file through the data path and back");
    const std::string sample = rootedPath("/tmp/sample.bin");
    fs::create_directories(fs::path(sample).parent_path());
    {
        std::ofstream out(sample, std::ios::binary);
        for (int i = 0; i < 200000; ++i) out << "line " << i << " of the sample file\n";
    }
    // Kept to compare against the decrypted result at the end.
    const Bytes original = readFile(sample);
    // A personal key of any length is folded to the 56 bytes Blowfish takes.
    const Bytes key = KeyManager::keyDataForLongKeyData(Bytes(70, 'k'));

    const std::string base = rootedPath("/tmp/qvr_demo");
    // Collects the block signature that the rdiff filter writes while it reads; it is sized below
    // at 20 bytes per SHA-0 digest.
    auto signatureOut = std::make_shared<QVRDataOutputStream>();
    // The chain is read in this order: file, prepare filter, rdiff filter with 262,144-byte (256
    // KiB) signature blocks. What it yields is Blowfish-encrypted and written into the
    // erasure-coded fragment files named from `base`.
    auto reader = std::make_shared<QVRRDiffFilterInputStream>(
        std::make_shared<QVRPrepareFilterInputStream>(QVRFileInputStream::open(sample)), 262144,
        signatureOut);
    auto fragments = std::make_shared<QVRRSOutputStream>(base);
    QVRBlowfishFilterOutputStream encrypting(fragments, key);
    encrypting.writeStream(*reader);
    // Running to the end of the stream counts as success, just as a reader still reporting OK
    // does.
    bool written = reader->isOK() || reader->streamError() == QVRStreamEnd;
    written = reader->close() && encrypting.close() && written;
    std::printf("%s: %zu bytes read, %ju bytes uploaded as 12 fragments of %ju bytes (%s)\n",
                sample.c_str(), original.size(), fragments->length(),
                static_cast<uintmax_t>(fs::file_size(base + ".0")), written ? "ok" : "FAILED");
    std::printf("SHA-0 of the upload: %s\n", fragments->hash().c_str());
    std::printf("block signature: %zu SHA-0 digests of 256 KiB blocks\n",
                signatureOut->data()->size() / 20);

    // Rebuilds from the fragment files with 4, 5 and 6 treated as lost, then compares the rebuilt
    // upload's SHA-0 with the hash the fragment stream computed while writing.
    const Bytes upload = rebuildFromFragments(base, fragments->length(), 4);
    const std::string rebuiltHash = Sha0::hex(Sha0::digest(upload.data(), upload.size()));
    // The rebuilt bytes go through Encrypter with the same key, and the result is compared byte
    // for byte with the original file.
    auto plain = Encrypter(key).encryptData(upload, true, true);
    std::printf("fragments 4, 5 and 6 dropped; rebuilt upload's SHA-0 %s; decrypted file %s\n",
                rebuiltHash == fragments->hash() ? "matches" : "DIFFERS",
                plain && *plain == original ? "is identical" : "DIFFERS");
}

// The account the demonstration signs in with: its e-mail address on the
// first line and its password on the second, in a file only we can read.
struct Account {
    std::string email;
    std::string password;
};

// Both lines must be present; a file with fewer lines, or one that cannot be opened, gives no
// account, and the backup demonstration is skipped.
std::optional<Account> readAccount(const std::string& path) {
    std::ifstream in(path);
    Account account;
    if (!std::getline(in, account.email) || !std::getline(in, account.password)) return {};
    return account;
}

// Covers the awkward cases: an empty file, a name containing a newline, a relative symbolic link,
// and large.bin, 1,300,000 four-byte counters making 5,200,000 bytes, which spans about 20 blocks
// of 256 KiB.
void writeSampleFolder(const fs::path& folder) {
    fs::create_directories(folder / "Documents" / "Letters");
    std::ofstream(folder / "Documents" / "Letters" / "to-ann.txt") << "Dear Ann,\nAll is well.\n";
    std::ofstream(folder / "Documents" / "empty.txt");
    std::ofstream(folder / "Documents" / "name with\nnewline.txt")
        << "a file name with a newline\n";
    std::ofstream big(folder / "Documents" / "large.bin", std::ios::binary);
    for (uint32_t i = 0; i < 1300000; ++i) big.write(reinterpret_cast<const char*>(&i), 4);
    big.close();
    // The target is relative, so it resolves from the Documents folder to Letters/to-ann.txt.
    fs::create_symlink("Letters/to-ann.txt", folder / "Documents" / "latest-letter");
}

// A newline in a file name is shown as "\n" so the listing stays one name a line.
std::string printable(std::string name) {
    // Moving `at` past the two inserted characters resumes the search after them. For example,
    // "a\nb" becomes "a\\nb" in one pass.
    for (size_t at = 0; (at = name.find('\n', at)) != std::string::npos; at += 2)
        name.replace(at, 1, "\\n");
    return name;
}

// The selection is stored in state.db and walked into the scan cache, as the
// service's full scan does.
void selectAndScan(Configuration& config, const std::string& folder) {
    // The node value is stored, then saved to state.db, before the full scan. This order means the
    // scan walks the folder just selected.
    config.backupFilesystem().setNodeAtPath(folder, 1);
    config.save();
    bool scanned = config.performFullScanAndSaveToScanCache();
    std::printf("selected %s; full scan %s: %lld files, %lld bytes in the scan cache\n",
                folder.c_str(), scanned ? "finished" : "FAILED",
                static_cast<long long>(config.scanCache()->countFiles()),
                static_cast<long long>(config.scanCache()->size()));
}

bool registerMachine(Configuration& config, const Account& account) {
    // Points the account client at the configured account-service URL with the deployment's
    // settings, then identifies this machine by its ID and, if one is set, its name.
    VeskClient vesk(config.veskURL());
    vesk.applyDeploymentSettings(*DeploymentSettings::current());
    vesk.setEmail(account.email);
    vesk.setPassword(account.password);
    vesk.setMachineID(config.machineId());
    if (auto name = config.machineName()) vesk.setMachineName(*name);
    // Signs in first. Each call returns an error on failure, and the first failure ends
    // registration with false.
    if (auto error = vesk.machineGetInfo()) {
        std::printf("sign-in failed: %s\n", error->message().c_str());
        return false;
    }
    vesk.setEncryptionType(0);
    if (auto error = vesk.machineSetEncryption()) {
        std::printf("setting the encryption type failed: %s\n", error->message().c_str());
        return false;
    }
    std::printf("signed in at %s as %s; machine %s registered with the generic key\n",
                config.veskURL().c_str(), account.email.c_str(), config.machineId().c_str());
    return true;
}

// Credentials and machine ID go into the storage client. A deployment route is applied only when
// the storage URL contains "//host:", which means a URL that gives an explicit port right after
// the host.
std::unique_ptr<KorvelClient> storageClient(Configuration& config, const Account& account) {
    auto settings = DeploymentSettings::current();
    std::string url = config.korvelURL();
    auto client =
        std::make_unique<KorvelClient>(url, account.email, account.password, config.machineId());
    client->setCABundle(settings->caBundle());
    for (const auto& route : settings->connectTo())
        if (url.find("//" + route.host + ":") != std::string::npos)
            client->setConnectTo(route.address, route.addressPort);
    return client;
}

// What the send thread records after each accepted batch: the running hash,
// the versions, the clean marks and the block signatures of the next patches.
bool sendPrepared(PreparedFileQueue& queue, KorvelClient& client, Configuration& config,
                  KorvelClient::Error& error) {
    // Each batch is recorded locally only after the server accepts it: running hash, manifest
    // files, clean marks in the scan cache, then saved signatures. An empty batch ends the run
    // successfully. A pop that yields nothing, or a rejected batch, returns false.
    while (std::optional<PreparedFileList> batch = queue.pop()) {
        if (batch->empty()) return true;
        if (!client.backupFiles(PreparedFileUpload::batchOf(*batch), error)) return false;
        config.sqliteManifest()->updateRunningHash(*batch);
        config.sqliteManifest()->addFiles(*batch);
        config.scanCache()->markFilesNotDirty(*batch);
        for (const auto& file : *batch) {
            // Only files that produced a new block signature get one stored. It is stamped from
            // the file's patch info so the next backup can send patches against it.
            if (!file->newRDiffSignature) continue;
            RDiffSignature& signature = *file->newRDiffSignature;
            signature.setBackupTime(file->patchInfo->bTime());
            signature.setFileSize(file->patchInfo->fileSize());
            signature.setMTime(file->patchInfo->mTime());
            signature.setPatchSize(file->patchInfo->patchSize());
            signature.setPatchHash(file->patchInfo->hash());
            signature.save();
        }
    }
    return false;
}

const char* describe(const PreparedFile& file) {
    // A stealth file name is checked before the backup type, so the category map is always shown
    // as such.
    if (file.stealthFilename) return "category map";
    switch (file.backupType) {
        case PreparedFile::BackupType::Full:
            return "full upload";
        case PreparedFile::BackupType::Patch:
            return "patch";
        case PreparedFile::BackupType::Deleted:
            return "deletion";
    }
    return "";
}

// One backup as the service's run does it: change detection over the scan
// cache and manifest.db, the "prepare" worker, and the upload batch by batch.
bool backupOnce(Configuration& config, KorvelClient& client, const Bytes& key,
                const std::string& sample) {
    // One temporary folder is shared by change detection and the prepare worker for the whole run;
    // if it cannot be made, the backup fails before anything is detected.
    std::shared_ptr<RunTemporaryFolder> folder = RunTemporaryFolder::make();
    if (!folder) return false;
    ChangeDetection detection(*config.scanCache(), *config.sqliteManifest(), config.backupSets(),
                              *folder);
    if (detection.run() != 0) return false;
    PreparedFileList records = detection.records();
    // The category map record joins the detected records before sorting, so it is prepared and
    // uploaded with them.
    records.push_back(detection.categoryMapRecord());
    ChangeDetection::sortRecords(records);

    auto queue = std::make_shared<PreparedFileQueue>();
    PrepareFilesThread prepare(queue, key, records, folder);
    prepare.start();
    KorvelClient::Error error;
    bool sent = sendPrepared(*queue, client, config, error);
    // On a failed send the worker is stopped before wait(), so the join does not wait on a worker
    // still producing batches.
    if (!sent) prepare.stop();
    prepare.wait();
    if (!sent) {
        std::printf("backup FAILED: %s\n", error ? error->message().c_str() : "cancelled");
        return false;
    }
    for (const auto& file : records) {
        // Strips the sample folder and its slash, so every non-stealth record must lie under
        // `sample`. Records without patch info are listed with size -1 and 0 bytes sent.
        std::string name = file->stealthFilename ? *file->stealthFilename
                                                 : file->filename.substr(sample.size() + 1);
        long long size = file->patchInfo ? static_cast<long long>(file->patchInfo->fileSize()) : -1;
        long long sentBytes =
            file->patchInfo ? static_cast<long long>(file->patchInfo->patchSize()) : 0;
        std::printf("  %-32s %-12s %8lld bytes, %8lld sent%s\n", printable(name).c_str(),
                    describe(*file), size, sentBytes,
                    file->korvelAlreadyHas ? " (already on the server)" : "");
    }
    return true;
}

void demoBackupAndRestore(const std::string& accountFile) {
    heading("Backup of a sample folder to the storage server, then a restore");
    auto account = readAccount(accountFile);
    auto config = Configuration::configuration();
    if (!account || !config) {
        std::printf("no account or no configuration; skipped\n");
        return;
    }
    // The credentials are set on the configuration before the folder is scanned and the machine
    // registered, and they also go to the clients built below.
    config->setUsername(account->email);
    config->setPassword(account->password);
    std::printf(
        "account stored in state.db; the password only encrypted under the "
        "deployment's configuration key\n");

    const fs::path sample = rootedPath("/home/ann");
    writeSampleFolder(sample);
    selectAndScan(*config, sample.string());
    if (!registerMachine(*config, *account)) return;

    auto client = storageClient(*config, *account);
    SQLiteManifest& manifest = *config->sqliteManifest();
    // Synchronises manifest.db with the server before the first backup, so change detection
    // compares against the server's view.
    std::printf("manifest synchronised: %s\n",
                ManifestSync::syncSqliteManifest(*client, manifest, false) ? "yes" : "FAILED");
    fs::create_directories(rootedPath("/var/tmp"));
    setTemporaryDirectory(rootedPath("/var/tmp"));
    // The deployment's generic key serves as the content key for both backups and the restore.
    Bytes genericKey(DeploymentSettings::current()->genericKey().begin(),
                     DeploymentSettings::current()->genericKey().end());
    std::printf("first backup to %s, 12 fragments a file:\n", config->korvelURL().c_str());
    if (!backupOnce(*config, *client, genericKey, sample.string())) return;

    // One 256 KiB block of the large file changes: the next backup sends that
    // block as a patch against the block signature kept from the first.
    const fs::path large = sample / "Documents" / "large.bin";
    {
        std::fstream file(large, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 3,000,000 lies in block 11 of large.bin (3,000,000 / 262,144 ≈ 11.4), which
        // covers bytes 2,883,584 to 3,145,727. The 8 bytes written stay inside that one block.
        file.seekp(3000000);
        file.write("a change", 8);
    }
    // Moves the modification time one second on, so it differs from the time the first backup
    // recorded even if the write fell in the same second.
    fs::last_write_time(large, fs::last_write_time(large) + std::chrono::seconds(1));
    // No watcher runs here, so a modification event is handed to the scan cache directly, marking
    // large.bin for the second change detection.
    ScanCacheChange event;
    event.filename = large.string();
    event.type = ScanCacheUpdateTypeModified;
    event.filesystem = true;
    config->scanCache()->addChangeEvents({event});
    std::printf("one block of large.bin changed; second backup:\n");
    if (!backupOnce(*config, *client, genericKey, sample.string())) return;

    const std::string documents = (sample / "Documents").string();
    std::printf("manifest.db lists %s now:\n", documents.c_str());
    for (const auto& entry : manifest.filesForDirectory(documents, 0))
        std::printf("  %-32s %8lld bytes\n", printable(entry.name).c_str(),
                    static_cast<long long>(entry.fileSize));

    const fs::path restored = rootedPath("/home/ann-restored");
    fs::create_directories(restored);
    KorvelClient::Error error;
    // Restores the sample folder's backed-up contents from the server into a separate folder,
    // using manifest.db and the generic key. The two trees are then compared entry by entry as
    // name-to-digest maps.
    if (!FolderRestore::restore(*client, manifest, genericKey, sample.string(), restored.string(),
                                error)) {
        std::printf("restore FAILED: %s\n", error ? error->message().c_str() : "");
        return;
    }
    auto before = FolderRestore::treeOf(sample);
    auto after = FolderRestore::treeOf(restored);
    std::printf("restored into %s:\n", restored.c_str());
    for (const auto& [name, digest] : after)
        std::printf("  %-32s %s\n", printable(name).c_str(), digest.c_str());
    std::printf("restored tree is %s the original (%zu entries)\n",
                before == after ? "identical to" : "DIFFERENT from", after.size());
}

// Lists the files the scan cache holds under the path's parent folder and looks for an exact match
// of the full path string.
bool catalogued(Configuration& config, const fs::path& path) {
    auto files = config.scanCache()->enumeratorForFilesUnderPath(path.parent_path().string());
    return std::find(files.begin(), files.end(), path.string()) != files.end();
}

// Writes `path` every 250 ms until cache.db lists it, at most 30 s: the first write may come
// before the watcher watches the folder. The milliseconds from the first write, or nothing.
std::optional<long long> writeUntilCatalogued(Configuration& config, const fs::path& path) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    // Starting one second in the past makes the first loop write at once. After that, the file is
    // rewritten at most every 250 ms while the cache is polled every 10 ms.
    auto written = start - seconds(1);
    while (steady_clock::now() < start + seconds(30)) {
        if (steady_clock::now() - written >= milliseconds(250)) {
            std::ofstream(path) << "written while the service runs\n";
            written = steady_clock::now();
        }
        if (catalogued(config, path))
            return duration_cast<milliseconds>(steady_clock::now() - start).count();
        std::this_thread::sleep_for(milliseconds(10));
    }
    return std::nullopt;
}

// The demonstration's service has no bus and so no clients to tell anything.
class NoClients : public RemoteInterface {
  public:
    // Drops every notification, because nothing is connected to receive it.
    void notifyClients(const ClientNotification&) override {}
};

// The backup service keeps cache.db current between backups: while it runs, its file-system
// watcher and scan-cache updater catalogue a new file in the selection, with no scan.
void demoLiveChangeTracking() {
    heading("A change reaching cache.db through the running service");
    auto config = Configuration::configuration();
    if (!config) {
        std::printf("no configuration; skipped\n");
        return;
    }
    const fs::path notes = rootedPath("/home/bob/Notes");
    fs::create_directories(notes);
    std::ofstream(notes / "monday.txt") << "the first note\n";
    // The service would otherwise schedule backups of its own; it only watches here.
    config->setBoolSetting(false, QVRSchedulingDailyKey);
    selectAndScan(*config, notes.string());

    // The log file is left to this program's opener, and the remote interface factory supplies
    // NoClients in place of a bus.
    BackupService::Options options;
    options.useLogFile = false;  // this program's log opener already serves the shared log
    options.remoteInterface = [](BackupService&) { return std::make_unique<NoClients>(); };
    BackupService service(std::move(options));
    // The watcher and updater start here, so the wait for tuesday.txt begins only once the service
    // is running.
    service.startService();
    std::printf("service started: filesystem watcher and scan cache updater running\n");
    const fs::path tuesday = notes / "tuesday.txt";
    auto after = writeUntilCatalogued(*config, tuesday);
    if (after) {
        std::printf("%s written; cache.db lists it %lld ms later, without a scan\n",
                    tuesday.c_str(), *after);
    } else {
        std::printf("%s written; cache.db did NOT list it within 30 s\n", tuesday.c_str());
    }
    std::printf("scan cache under %s now:\n", notes.c_str());
    for (const auto& path : config->scanCache()->enumeratorForFilesUnderPath(notes.string()))
        std::printf("  %s\n", path.c_str());
    // stopService() reports whether the service stopped in time, shown as "cleanly" or "LATE".
    std::printf("service stopped %s\n", service.stopService() ? "cleanly" : "LATE");
}

std::string makeRoot() {
    // A non-empty TAVI_ROOT already set is reused as it stands. Otherwise mkdtemp creates a fresh
    // folder, and setenv makes later reads of TAVI_ROOT in this process see it.
    if (const char* root = std::getenv("TAVI_ROOT"); root && *root) return root;
    char pattern[] = "/tmp/tavi-demo-XXXXXX";
    std::string root = mkdtemp(pattern);
    setenv("TAVI_ROOT", root.c_str(), 1);
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    // With an account file, the servers named in the deployment file are used.
    const std::string accountFile = argc > 2 && std::string(argv[1]) == "--account" ? argv[2] : "";
    setThreadName("main");
    // Line buffering writes each finished line of output at once, so progress shows while long
    // steps and the service threads run.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string root = makeRoot();
    std::printf("TAVI_ROOT=%s\n", root.c_str());
    // Like every program of the system, the demonstration logs to the shared file.
    QVRLogOpener opener(logFilePath());
    // The demonstrations run in order under the same TAVI_ROOT. The two that use the configuration
    // read state.db from that root, where each stores its own selection before its full scan.
    demoThreads();
    demoLogRotation();
    demoDatabases();
    demoDataPath();
    if (!accountFile.empty()) demoBackupAndRestore(accountFile);
    demoLiveChangeTracking();
    std::printf("\nDone. Everything the demonstration wrote is under %s\n", root.c_str());
    return 0;
}
