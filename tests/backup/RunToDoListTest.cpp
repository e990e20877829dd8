#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "backup/ChangeDetection.h"
#include "backup/RunTemporaryFolder.h"
#include "backup/RunToDoList.h"
#include "foundation/FileManagerAdditions.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "support/TestFiles.h"
#include "transfer/RDiffSignature.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using Type = PreparedFile::BackupType;

PreparedFilePtr file(const std::string& name, uint64_t size, int64_t id, Type type = Type::Full) {
    auto record = std::make_shared<PreparedFile>();
    record->filename = name;
    record->fileSize = size;
    record->id = id;
    // Past 32 bits, as a long-running service's generations may be.
    record->changeGeneration = (uint64_t{1} << 40) + uint64_t(id);
    record->backupType = type;
    if (type == Type::Patch) record->oldRDiffSignature = std::make_shared<RDiffSignature>(name, 4);
    return record;
}

PreparedFilePtr deletion(const std::string& name, std::optional<uint32_t> lastBackupTime) {
    auto record = std::make_shared<PreparedFile>();
    record->filename = name;
    record->backupType = Type::Deleted;
    record->lastBackupTime = lastBackupTime;
    return record;
}

PreparedFilePtr categoryMap(const std::string& path) {
    auto record = std::make_shared<PreparedFile>();
    record->filename = path;
    record->stealthFilename = "simple.map";
    return record;
}

// Records as change detection finds them: sizes that repeat, names that share
// beginnings or hold bytes above 0x7f, deletions among the files, the map last.
PreparedFileList foundRecords(uint32_t seed, int count) {
    const std::vector<std::string> names = {
        "/a",    "/a/b",   "/a b",    "/a\nb", "/B", "/\xc3\xa9t\xc3\xa9",
        "/\xff", "/a/b/c", "/z\x01y", "/zz"};
    const std::vector<uint64_t> sizes = {8, 16, 16, 24, 4096, 1ull << 40, 8};
    std::mt19937 random(seed);
    PreparedFileList found;
    for (int i = 0; i < count; ++i) {
        const std::string name = names[random() % names.size()] + std::to_string(random() % 3);
        switch (random() % 4) {
            case 0:
                found.push_back(deletion(
                    name, random() % 2 ? std::optional<uint32_t>(random()) : std::nullopt));
                break;
            case 1:
                found.push_back(file(name, sizes[random() % sizes.size()], i, Type::Patch));
                break;
            default:
                found.push_back(file(name, sizes[random() % sizes.size()], i));
        }
    }
    found.push_back(categoryMap("/tmp/run/simple.map"));
    return found;
}

void expectSameRecord(const PreparedFile& taken, const PreparedFile& listed) {
    EXPECT_EQ(taken.filename, listed.filename);
    EXPECT_EQ(taken.id, listed.id);
    EXPECT_EQ(taken.changeGeneration, listed.changeGeneration);
    EXPECT_EQ(taken.fileSize, listed.fileSize);
    EXPECT_EQ(taken.backupType, listed.backupType);
    EXPECT_EQ(taken.oldRDiffSignature, listed.oldRDiffSignature);
    EXPECT_EQ(taken.stealthFilename, listed.stealthFilename);
    EXPECT_EQ(taken.lastBackupTime, listed.lastBackupTime);
}

class RunToDoListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_ / "tmp");
        setTemporaryDirectory(root_ / "tmp");
        folder_ = RunTemporaryFolder::make();
        ASSERT_NE(folder_, nullptr);
    }
    void TearDown() override { setTemporaryDirectory(std::nullopt); }

    // Every record of a finished list, taken on a thread of its own as the
    // prepare worker takes them.
    static PreparedFileList takeAll(RunToDoList& list) {
        PreparedFileList taken;
        std::thread reader([&] {
            while (PreparedFilePtr record = list.next()) taken.push_back(record);
            list.close();
        });
        reader.join();
        return taken;
    }

    ScopedTaviRoot root_;
    std::unique_ptr<RunTemporaryFolder> folder_;
};

// The list gives back what a sorted list of the same records holds, in the
// same order; both are built here from the same records.
TEST_F(RunToDoListTest, GivesTheRecordsBackAsTheSortedListOrdersThem) {
    struct Case {
        const char* name;
        PreparedFileList found;
    };
    const Case cases[] = {
        {"nothing but the map", {categoryMap("/run/simple.map")}},
        {"deletions by name, files by size, the map last",
         {file("/300", 300, 1), categoryMap("/run/simple.map"), deletion("/b", 5),
          file("/16", 16, 2, Type::Patch), deletion("/a", std::nullopt), file("/56", 56, 3)}},
        {"ties keep the order found",
         {file("/second", 16, 9), file("/first", 16, 4), deletion("/same", 1), deletion("/same", 2),
          file("/third", 16, 1)}},
        {"names compared byte by byte",
         {deletion("/\xff", 1), deletion("/a/b", 1), deletion("/a b", 1), deletion("/a", 1),
          deletion("/A", 1), deletion("/\xc3\xa9", 1)}},
        {"two thousand records found at random", foundRecords(7, 2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunToDoList list(*folder_);
        for (const PreparedFilePtr& record : c.found) list.add(*record);
        list.finish();
        PreparedFileList sorted = c.found;
        ChangeDetection::sortRecords(sorted);

        const PreparedFileList taken = takeAll(list);
        ASSERT_EQ(taken.size(), sorted.size());
        for (size_t i = 0; i < taken.size(); ++i) {
            SCOPED_TRACE(i);
            expectSameRecord(*taken[i], *sorted[i]);
        }
    }
}

// What change detection finds, sent to the list and to a list in memory at
// once: the list gives back what the sorted list holds.
TEST_F(RunToDoListTest, ChangeDetectionsRecordsComeBackAsTheSortedListOrdersThem) {
    auto cache = ScanCache::openAtPath(root_ / "cache.db");
    auto manifest = SQLiteManifest::open(root_ / "manifest.db");
    ASSERT_TRUE(cache && manifest);
    cache->markFilledByFullScan();
    const std::string data = root_ / "data";
    auto version = [&](const std::string& path, int64_t fileSize) {
        auto sent = std::make_shared<PreparedFile>();
        sent->filename = path;
        const uint8_t hash[PatchInfo::kHashLength] = {7};
        sent->patchInfo = PatchInfo::patchInfo(1690000000, 1, 0, fileSize, -1, 1000, 0, hash);
        ASSERT_TRUE(manifest->addFiles({sent}));
    };
    // New files (two of one padded size), a changed one with a signature made
    // for its version, two gone from the disk and one out of the selection.
    for (const auto& [name, contents] : std::vector<std::pair<std::string, std::string>>{
             {"b new", "thirty bytes, padded to thirty"},
             {"a new", "thirty bytes, padded to thirty"},
             {"small", "3b"},
             {"changed", "changed since"}}) {
        writeFile(data + "/" + name, contents);
        ASSERT_TRUE(cache->addFoundFileFromChurn(data + "/" + name, 1, nullptr));
    }
    version(data + "/changed", 5242888);
    RDiffSignature signature(data + "/changed", 262144);
    signature.setBackupTime(1690000000);
    signature.setMTime(1);
    signature.setFileSize(5242888);
    signature.setPatchSize(1000);
    signature.setPatchHash(PatchInfo::Hash{7}.data());
    ASSERT_TRUE(signature.save());
    for (const char* name : {"gone z", "gone a"}) {
        ASSERT_TRUE(cache->addFoundFileFromChurn(data + "/" + name, 1, nullptr));
        version(data + "/" + name, 16);
    }
    version(data + "/out of the selection", 16);

    PreparedFileList found;
    RunToDoList list(*folder_);
    ChangeDetection detection(*cache, *manifest, {}, *folder_,
                              ChangeDetection::Selection::FromBookkeeping, [&](PreparedFilePtr record) {
        list.add(*record);
        found.push_back(std::move(record));
    });
    ASSERT_EQ(detection.run(), 0);
    EXPECT_TRUE(detection.records().empty());
    found.push_back(detection.categoryMapRecord());
    list.add(*detection.categoryMapRecord());
    list.finish();
    ChangeDetection::sortRecords(found);

    const PreparedFileList taken = takeAll(list);
    std::vector<std::string> names;
    for (const auto& record : taken) names.push_back(record->filename);
    EXPECT_EQ(names, (std::vector<std::string>{data + "/gone a", data + "/gone z",
                                               data + "/out of the selection", data + "/small",
                                               data + "/changed", data + "/b new", data + "/a new",
                                               folder_->path() + "/simple.map"}))
        << "the order found decides between b and a";
    ASSERT_EQ(taken.size(), found.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE(taken[i]->filename);
        expectSameRecord(*taken[i], *found[i]);
    }
    EXPECT_EQ(taken[4]->backupType, Type::Patch);
}

// The run's progress totals: every record with a size that is no deletion,
// and the deletions apart. The bytes to send are those of the fragment files, a short
// last block's rounding included, so the sent counter ends at its total.
TEST_F(RunToDoListTest, CountsWhatTheProgressTotalsNeed) {
    RunToDoList list(*folder_);
    for (const PreparedFilePtr& record :
         {file("/a", 16, 1), file("/b", 1ull << 40, 2, Type::Patch), deletion("/c", 3),
          deletion("/d", std::nullopt), categoryMap("/run/simple.map")})
        list.add(*record);
    EXPECT_EQ(list.filesToPrepare(), 2u);
    EXPECT_EQ(list.bytesToPrepare(), (1ull << 40) + 16);
    EXPECT_EQ(list.bytesToSend(), 24u + 1466015503704u);
    EXPECT_EQ(list.removals(), 2u);
}

// A new list starts empty, though an earlier one was left in the folder.
TEST_F(RunToDoListTest, ReplacesAListLeftInTheFolder) {
    {
        RunToDoList earlier(*folder_);
        earlier.add(*file("/earlier", 16, 1));
        earlier.finish();
    }
    RunToDoList list(*folder_);
    list.add(*file("/now", 8, 2));
    list.finish();
    const PreparedFileList taken = takeAll(list);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0]->filename, "/now");
    EXPECT_TRUE(fs::exists(folder_->path() + "/" + RunToDoList::kFileName));
}

}  // namespace
}  // namespace tavi
