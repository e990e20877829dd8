// A walk through the pieces under the service, on this machine, under a
// private TAVI_ROOT: worker threads handing messages to the main thread, the
// shared log written and rotated, the four databases, and one file taken
// through the data path to erasure-coded fragments and back. The backup
// itself is shown by scripts/demo through the installed service.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "erasure/reed_solomon.h"
#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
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
#include "model/KeyManager.h"
#include "runtime/RunLoop.h"
#include "runtime/ThreadRecord.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRDataOutputStream.h"
#include "transfer/QVRFileInputStream.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/QVRRDiffFilterInputStream.h"
#include "transfer/RDiffSignature.h"
#include "transfer/QVRRSOutputStream.h"
#include "transfer/Sha0.h"

namespace fs = std::filesystem;
using namespace tavi;

namespace {

void heading(const char* text) {
    std::printf("\n== %s\n", text);
}

// A worker that names its thread, logs, and hands three lines to the main
// thread, which prints them as its run loop serves them.
class GreetingWorker : public ThreadWorker {
  public:
    GreetingWorker(std::string name, std::shared_ptr<ThreadRecord> mainThread,
                   std::vector<std::string>& received)
        : name_(std::move(name)), mainThread_(std::move(mainThread)), received_(received) {}

  protected:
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

void printHead(const std::string& path, int lines) {
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < lines && std::getline(in, line); ++i) std::printf("  %s\n", line.c_str());
}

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
    runForInterval(0.5);
    QVRLog("first line after the rotation");
    std::printf("after rotation: %s %ju bytes, %s.1 %ju bytes\n", log.c_str(), sizeOr0(log),
                log.c_str(), sizeOr0(log + ".1"));
    std::printf("the older generation begins with:\n");
    printHead(log + ".1", 7);
}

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
    const Bytes original = readFile(sample);
    // A personal key of any length is folded to the 56 bytes Blowfish takes.
    const Bytes key = KeyManager::keyDataForLongKeyData(Bytes(70, 'k'));

    const std::string base = rootedPath("/tmp/qvr_demo");
    auto signatureOut = std::make_shared<QVRDataOutputStream>();
    auto reader = std::make_shared<QVRRDiffFilterInputStream>(
        std::make_shared<QVRPrepareFilterInputStream>(QVRFileInputStream::open(sample)), 262144,
        signatureOut);
    auto fragments = std::make_shared<QVRRSOutputStream>(base);
    QVRBlowfishFilterOutputStream encrypting(fragments, key);
    encrypting.writeStream(*reader);
    bool written = reader->isOK() || reader->streamError() == QVRStreamEnd;
    written = reader->close() && encrypting.close() && written;
    std::printf("%s: %zu bytes read, %ju bytes uploaded as 12 fragments of %ju bytes (%s)\n",
                sample.c_str(), original.size(), fragments->length(),
                static_cast<uintmax_t>(fs::file_size(base + ".0")), written ? "ok" : "FAILED");
    std::printf("SHA-0 of the upload: %s\n", fragments->hash().c_str());
    std::printf("block signature: %zu SHA-0 digests of 256 KiB blocks\n",
                signatureOut->data()->size() / 20);

    const Bytes upload = rebuildFromFragments(base, fragments->length(), 4);
    const std::string rebuiltHash = Sha0::hex(Sha0::digest(upload.data(), upload.size()));
    auto plain = Encrypter(key).encryptData(upload, true, true);
    std::printf("fragments 4, 5 and 6 dropped; rebuilt upload's SHA-0 %s; decrypted file %s\n",
                rebuiltHash == fragments->hash() ? "matches" : "DIFFERS",
                plain && *plain == original ? "is identical" : "DIFFERS");
}

std::string makeRoot() {
    if (const char* root = std::getenv("TAVI_ROOT"); root && *root) return root;
    char pattern[] = "/tmp/tavi-demo-XXXXXX";
    std::string root = mkdtemp(pattern);
    setenv("TAVI_ROOT", root.c_str(), 1);
    return root;
}

}  // namespace

int main() {
    setThreadName("main");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string root = makeRoot();
    std::printf("TAVI_ROOT=%s\n", root.c_str());
    // Like every program of the system, the demonstration logs to the shared file.
    QVRLogOpener opener(logFilePath());
    demoThreads();
    demoLogRotation();
    demoDatabases();
    demoDataPath();
    std::printf("\nDone. Everything the demonstration wrote is under %s\n", root.c_str());
    return 0;
}
