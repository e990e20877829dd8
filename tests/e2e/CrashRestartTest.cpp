// The installed service killed with SIGKILL at points all along a backup, then started again
// for a normal backup. After each recovery the manifest (manifest.db), the catalogue
// (cache.db) and the server agree, a restore equals the source, and the server holds exactly
// one content per change the test made: nothing lost, nothing uploaded twice.
//
// Points are named by the service's test-only kill points (TAVI_TEST_KILL_AT), by a log
// line (killed from here once it appears) or by the status of an upload held up by slow
// acknowledgements. The cases run in order on one account: the first backup sends a file
// above the block-signature threshold once (about 45 s at the bandwidth cap), and later
// cases change one chunk of it to go through the patch path. A kill after the server
// accepted a file but before its new signature was saved leaves no signature for the
// version the server holds, so the next change of that file goes in full: those cases come
// last. A kill during a signature's save leaves its temporary file in rdsigs/, which the next
// run removes.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/AppPaths.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/TestKillPoint.h"
#include "model/ScanCache.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service_test::eventually;

constexpr auto kKillDeadline = 120s;
constexpr int64_t kBlock = 256 * 1024;
// Above the threshold from which a file gets a block signature, so that it can go as a patch.
constexpr size_t kBigSize = 4 * 1024 * 1024 + kBlock / 4;

// What the test changes in the source before the killed run.
enum Change : unsigned {
    kSeed = 1,    // the first files
    kEdit = 2,    // a small file gets new content
    kNew = 4,     // a small file appears
    kDelete = 8,  // a small file goes
    kPatch = 16,  // one chunk of the large file changes
};

// What else the killed run meets.
enum Setup : unsigned {
    kNone = 0,
    kResetManifest = 1,  // the run clears manifest.db and imports the server's
    kReloadWatcher = 2,  // the run asks the service to reload the watcher's configuration
    kSlowAcks = 4,       // each upload waits for its acknowledgement
    kNoRun = 8,          // no backup: the change is made while the service runs
};

struct KillPoint {
    const char* hook;     // the service kills itself here (TAVI_TEST_KILL_AT), or
    const char* logLine;  // killed from here when this line appears, or, with both null,
                          // once the upload has sent bytes
    unsigned changes;
    unsigned setup;
};

std::string describe(const KillPoint& point) {
    if (point.hook) return point.hook;
    if (point.logLine) return std::string("log line \"") + point.logLine + "\"";
    return "mid-upload";
}

bool check(bool condition, const std::string& what) {
    EXPECT_TRUE(condition) << what;
    return condition;
}

class CrashRestartTest : public InstalledServiceFixture {
  protected:
    // Applies `changes` to the source and counts the versions they must leave on the server.
    void change(unsigned changes) {
        if (changes & kSeed) {
            for (const char* name : {"a.txt", "b.txt", "docs/c.txt", "docs/d.txt"})
                touch(write(name, std::string("first ") + name));
            for (int n = 1; n <= 6; ++n) touch(write("old-" + std::to_string(n) + ".txt", "old"));
            touch(write("big.bin", randomBytes(kBigSize, 7)));
        }
        if (changes & kEdit) touch(write("a.txt", "edit " + std::to_string(++edits_)));
        if (changes & kNew) touch(write("new-" + std::to_string(++created_) + ".txt", "new"));
        if (changes & kDelete) {
            std::string path = source_ + "/old-" + std::to_string(++deleted_) + ".txt";
            ASSERT_TRUE(fs::remove(path)) << path;
            ++versions_[path];
        }
        if (changes & kPatch) {
            std::string path = source_ + "/big.bin";
            std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(++patches_ % 16 * kBlock + 5);
            file << "patch " << patches_;
            file.close();
            touch(path);
        }
    }
    // Gives the file a modification time of its own (times are compared to the second) and
    // counts its new version.
    void touch(const std::string& path) {
        const timespec time{mtime_ += 10, 0};
        const timespec times[2] = {time, time};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
        ++versions_[path];
    }

    void prepare(const KillPoint& point) {
        auto config = Configuration::configuration();
        if (point.setup & kResetManifest) config->setBoolSetting(true, QVRResetManifestKey);
        if (point.setup & kReloadWatcher) config->setBoolSetting(true, QVRReloadWatcherConfigKey);
        server_->setFaults(point.setup & kSlowAcks ? "ack-delay=3000\n" : "");
    }

    // Starts the service armed for the point, sets it going and sees it die there.
    bool killAt(const KillPoint& point) {
        const size_t seen =
            point.logLine ? service_test::occurrences(service_->log(), point.logLine) : 0;
        service_.reset();
        if (point.hook) setenv(TestKillPoint::kVariable, point.hook, 1);
        service_ = std::make_unique<BackupServiceProcess>(root_.path());
        unsetenv(TestKillPoint::kVariable);
        if (point.setup & kNoRun) {
            // The service answered, so it watches: the updater hears of the change.
            change(point.changes);
        } else if (service_->serving()) {
            EXPECT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
        }
        if (point.hook) return service_->endsBySignal(SIGKILL, kKillDeadline);
        bool reached = point.logLine ? eventually([&] {
            return service_test::occurrences(service_->log(), point.logLine) > seen;
        })
                                     : uploadStarted();
        service_->kill();
        return reached;
    }

    // The normal backup after the restart, and what it left.
    bool recovered() {
        server_->setFaults("");
        startService();
        if (!service_->serving()) return false;
        auto entry = backup();
        if (!check(entry && entry->result() == 0 && entry->failures() == 0,
                   "the backup after the restart failed\n" + service_->log()))
            return false;
        std::shared_ptr<KorvelClient> client =
            makeClient(testing::kDataHost, testing::kPassword, machineId());
        auto server = serverManifest(client);
        bool agree = manifestsAgree(*server);
        agree = catalogueAgrees() && agree;
        agree = check(serverVersions() == versions_, "versions on the server") && agree;
        agree =
            check(fs::is_empty(temporaryFolder()), "files left in the temporary folder") && agree;
        agree = check(signatureLeftovers().empty(),
                      "temporary files left in rdsigs: " + signatureLeftovers()) &&
                agree;
        const std::optional<std::string> mismatch = restoreMismatch();
        return check(!mismatch, mismatch.value_or("")) && agree;
    }

    bool manifestsAgree(SQLiteManifest& server) {
        auto config = Configuration::configuration();
        SQLiteManifest& local = *config->sqliteManifest();
        bool agree = check(local.hash() == server.hash(), "manifest hashes");
        for (const std::string& path : sourceFiles()) {
            auto held = server.patchInfo(path, 0);
            auto recorded = local.patchInfo(path, 0);
            agree = check(held && recorded && *held == *recorded, "manifest version of " + path) &&
                    agree;
        }
        return agree;
    }

    bool catalogueAgrees() {
        auto cache = ScanCache::open();
        std::vector<std::string> catalogued = cache->enumeratorForFilesUnderPath(source_);
        std::sort(catalogued.begin(), catalogued.end());
        SQLiteDatabase db;
        db.open(cache->dbPath());
        const int dirty = db.executeScalar("SELECT count(*) FROM files WHERE dirty IS NOT NULL");
        return check(catalogued == sourceFiles(), "catalogued files") &&
               check(dirty == 0, std::to_string(dirty) + " files still dirty");
    }

    std::vector<std::string> sourceFiles() {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(source_))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    // Versions per file name as the server recorded them (its internal files aside), each
    // content once: a file whose commit to cache.db a kill cut off has no identity of its read,
    // so the next run reads it again and offers the content the server holds (no upload), which
    // the server records as another version of the same content.
    std::map<std::string, int> serverVersions() {
        std::map<std::string, int> counts;
        std::map<std::string, std::string> lastContent;
        for (const auto& entry : fs::recursive_directory_iterator(server_->store() / "accounts")) {
            if (entry.path().filename() != "versions") continue;
            std::ifstream versions(entry.path());
            for (std::string line; std::getline(versions, line);) {
                if (line.rfind("/", 0) != 0) continue;
                const size_t bar = line.find('|');
                const std::string name = line.substr(0, bar);
                // The fields after the name: backup time, modification time, -1, size, -1, hash.
                std::string content = line.substr(bar + 1);
                for (int field = 0; field < 5; ++field)
                    content = content.substr(content.find(':') + 1);
                content = content.substr(0, content.find(':'));
                if (lastContent[name] != content) ++counts[name];
                lastContent[name] = content;
            }
        }
        return counts;
    }

    // Signature files are named by a digest alone; a name with a dot is a save's temporary file.
    std::string signatureLeftovers() {
        std::string names;
        for (const auto& entry : fs::directory_iterator(rdiffSignaturesDirectory())) {
            std::string name = entry.path().filename();
            if (name.find('.') != std::string::npos) names += name + " ";
        }
        return names;
    }

    // The service's, of this test alone: what the runs leave there is seen.
    std::string temporaryFolder() { return root_ / "tmp"; }

    std::map<std::string, int> versions_;
    time_t mtime_ = time(nullptr) - 100000;
    int edits_ = 0;
    int created_ = 0;
    int deleted_ = 0;
    int patches_ = 0;
};

// In order; see the head of the file for why.
const KillPoint kPoints[] = {
    {"batch-committed", nullptr, kSeed, kNone},
    {"service-starting", nullptr, kEdit, kNone},
    {"scan-cache-cleared", nullptr, kEdit | kNew, kNone},
    {"churn-step-done", nullptr, kEdit, kNone},
    {nullptr, "Full scan was completed", kNew, kNone},
    {"catalogue-tidied", nullptr, kDelete, kNone},
    {"category-map-writing", nullptr, kNew, kNone},
    {nullptr, "Loading machine information", kEdit, kNone},
    {nullptr, "Building backup set", kNew | kDelete, kNone},
    {"patch-header-written", nullptr, kPatch, kNone},
    {"file-queued", nullptr, kPatch | kEdit, kNone},
    {nullptr, nullptr, kPatch | kNew, kSlowAcks},
    {"file-committed", nullptr, kPatch, kNone},
    {"batch-accepted", nullptr, kEdit | kDelete, kNone},
    {"manifest-adding-files", nullptr, kNew, kNone},
    {"manifest-files-added", nullptr, kEdit, kNone},
    {"marking-files-clean", nullptr, kEdit | kNew, kNone},
    {"run-ended", nullptr, kEdit, kNone},
    {"manifest-cleared", nullptr, kEdit, kResetManifest},
    {"manifest-downloaded", nullptr, kNew, kResetManifest},
    {"manifest-importing", nullptr, kEdit, kResetManifest},
    {"manifest-imported", nullptr, kDelete, kResetManifest},
    {"scan-cache-changes-applying", nullptr, kEdit, kNoRun},
    {"updater-stopped-for-reload", nullptr, kEdit, kReloadWatcher},
    {"files-marked-clean", nullptr, kPatch | kEdit, kNone},
    {"signature-written", nullptr, kPatch, kNone},
};

TEST_F(CrashRestartTest, EveryKillPointRecoversWithNothingLostOrSentTwice) {
    Configuration::configuration()->setSetting(SQLiteValue(temporaryFolder()),
                                               QVRTemporaryFilesDirectoryKey);
    int recoveredCount = 0;
    for (const KillPoint& point : kPoints) {
        SCOPED_TRACE(describe(point));
        if (!(point.setup & kNoRun)) change(point.changes);
        prepare(point);
        const bool killed =
            check(killAt(point), "not killed at " + describe(point) + "\n" + service_->log());
        if (recovered() && killed) ++recoveredCount;
    }
    const int total = static_cast<int>(std::size(kPoints));
    std::cout << recoveredCount << " of " << total << " recovered\n";
    RecordProperty("recovered", std::to_string(recoveredCount) + " of " + std::to_string(total));
    EXPECT_EQ(recoveredCount, total);
}

}  // namespace
}  // namespace tavi::test
