/*
 * Sweeps two manifest.db write paths against failing disks, each starting from a manifest imported
 * from kOldText. Import replaces the whole content with kNewText. AcceptedBatch commits four sent
 * records through addFilesAdvancingRunningHash. ManifestScenario supplies the file name and the
 * content queries, and opens and drops the SQLiteManifest for both. Both use the default whole
 * atomicity, so a failed run must leave exactly the old or the new rows.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/SQLiteManifest.h"
#include "reliability/FaultSweep.h"

namespace tavi {
namespace {

const std::string kHash = "00112233445566778899aabbccddeeff01234567";
// Paired only with the deletion record of notes.txt in AcceptedBatch.
const std::string kDeletedHash = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The manifest's every row; "_hash" is among the user values.
class ManifestScenario : public FaultSweep::Scenario {
  public:
    std::string fileName() const override { return "manifest.db"; }
    // User pairs, files, and the same columns of patches and deleted_patches, each joined to its
    // filename; the hash is read as hex so its bytes compare as text.
    std::vector<std::string> contentQueries() const override {
        std::vector<std::string> queries = {"SELECT key, value FROM user",
                                            "SELECT filename, newest_backuptime FROM files"};
        for (const char* table : {"patches", "deleted_patches"}) {
            queries.push_back(std::string("SELECT filename, backuptime, mtime, filesize, "
                                          "compressedsize, hex(hash), patchsize, attribs FROM ") +
                              table + " JOIN files ON files.rowid = file_id");
        }
        return queries;
    }
    void open(const std::string& root) override {
        manifest_ = SQLiteManifest::open(databasePath(root));
        ASSERT_NE(manifest_, nullptr);
    }
    void close() override { manifest_.reset(); }

  protected:
    // An ASSERT failure here is fatal, which makes run return before the clean run.
    void makeImported(const std::string& root, const std::string& text) {
        open(root);
        ASSERT_TRUE(manifest_->import(text));
        close();
    }

    std::unique_ptr<SQLiteManifest> manifest_;
};

// Two files: notes.txt with one version, and gone.txt with a second record carrying kDeletedHash;
// USER holds one _hash value.
const std::string kOldText =
    "FILES\n"
    "/home/ann/notes.txt\n"
    "1000:990:-1:10:-1:00112233445566778899aabbccddeeff01234567:10:0\n"
    "end\n\n"
    "/home/ann/gone.txt\n"
    "1000:990:-1:5:-1:00112233445566778899aabbccddeeff01234567:5:0\n"
    "2000:1990:-1:-1:0:da39a3ee5e6b4b0d3255bfef95601890afd80709:0:0\n"
    "end\n\n\n"
    "USER\n"
    "_hash|abababababababababababababababababababab\n";

const std::string kNewText =
    "FILES\n"
    "/home/ann/notes.txt\n"
    "1000:990:-1:10:-1:00112233445566778899aabbccddeeff01234567:10:0\n"
    "3000:2990:-1:12:-1:00112233445566778899aabbccddeeff01234567:4:0\n"
    "end\n\n"
    "/home/ann/photo.jpg\n"
    "3000:2990:-1:100:-1:00112233445566778899aabbccddeeff01234567:100:0\n"
    "end\n\n\n"
    "USER\n"
    "_hash|cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd\n";

// The download of the server's manifest replacing the mirror, in one transaction.
class Import : public ManifestScenario {
  public:
    void makeOldState(const std::string& root) override { makeImported(root, kOldText); }
    // The import's own result is the reported outcome, so a false return counts as a failure just
    // like an exception.
    bool run() override { return manifest_->import(kNewText); }
};

// Only filename and patchInfo are set; every other field of PreparedFile keeps its default.
PreparedFilePtr sent(const std::string& name, std::shared_ptr<PatchInfo> version) {
    auto record = std::make_shared<PreparedFile>();
    record->filename = name;
    record->patchInfo = std::move(version);
    return record;
}

// The send thread's commit of a batch the server accepted, one transaction with the running
// hash: a new version, a deletion (the history moves to deleted_patches), a file back from
// deletion (its history moves back) and a new file.
class AcceptedBatch : public ManifestScenario {
  public:
    void makeOldState(const std::string& root) override { makeImported(root, kOldText); }
    bool run() override {
        // Two records for notes.txt in one batch: a new version followed by a deletion.
        return manifest_->addFilesAdvancingRunningHash({
            sent("/home/ann/notes.txt",
                 PatchInfo::patchInfoWithHashString(4000, 3990, 0, 11, -1, 3, 0, kHash)),
            sent("/home/ann/notes.txt",
                 PatchInfo::patchInfoWithHashString(4001, 0, 0, -1, 0, 0, 0, kDeletedHash)),
            sent("/home/ann/gone.txt",
                 PatchInfo::patchInfoWithHashString(4000, 3990, 0, 6, -1, 6, 0, kHash)),
            sent("/home/ann/new.txt",
                 PatchInfo::patchInfoWithHashString(4000, 3990, 0, 7, -1, 7, 0, kHash)),
        });
    }
};

// Each sweep gets its own scenario object, so no manifest_ is shared between them.
TEST(ManifestFaultTest, WritePathsAreAllOrNothing) {
    Import import;
    AcceptedBatch batch;
    FaultSweep::sweep("manifest.db import", import);
    FaultSweep::sweep("manifest.db accepted batch", batch);
}

}  // namespace
}  // namespace tavi
