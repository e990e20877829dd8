#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "backup/ChangeDetection.h"
#include "backup/RunTemporaryFolder.h"
#include "backup/RunToDoList.h"
#include "foundation/FileManagerAdditions.h"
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

// The run's progress totals: every record with a size that is no deletion,
// and the deletions apart.
TEST_F(RunToDoListTest, CountsWhatTheProgressTotalsNeed) {
    RunToDoList list(*folder_);
    for (const PreparedFilePtr& record :
         {file("/a", 16, 1), file("/b", 1ull << 40, 2, Type::Patch), deletion("/c", 3),
          deletion("/d", std::nullopt), categoryMap("/run/simple.map")})
        list.add(*record);
    EXPECT_EQ(list.filesToPrepare(), 2u);
    EXPECT_EQ(list.bytesToPrepare(), (1ull << 40) + 16);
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
