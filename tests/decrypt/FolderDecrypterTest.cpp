/*
 * Tests FolderDecrypter end to end on real folders: each test writes Blowfish-encrypted files with
 * EncryptedTree, runs a decryption into a fresh output folder and compares the result byte for
 * byte. A RecordingObserver collects the output paths and read byte counts that the decrypter
 * reports, and can act after each read. The shared cancelled_ flag lets that hook stop a run.
 * Failures arrive as QVRException, and failureOf turns them into the exception's name so a whole
 * list of bad inputs can be checked in one loop.
 */
#include "decrypt/FolderDecrypter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "decrypt/DecryptTestSupport.h"
#include "foundation/QVRException.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

const Bytes kKey = bytesOf("the folded personal key");

// Keeps what the decrypter reports, across every run in a test, so later runs add to earlier
// totals.
class RecordingObserver : public FolderDecrypter::Observer {
  public:
    void decryptingFile(const std::string& outputPath) override { files.push_back(outputPath); }
    void bytesRead(uint64_t count) override {
        bytes += count;
        // Runs inside the decrypter's read loop, which lets a test change cancelled_ between two
        // reads of one file.
        if (afterRead) afterRead();
    }
    std::vector<std::string> files;
    uint64_t bytes = 0;
    std::function<void()> afterRead;
};

class FolderDecrypterTest : public testing::Test {
  protected:
    std::string source() const { return folder_ / "source"; }
    std::string output() const { return folder_ / "output"; }

    // Runs a whole decryption of source() into output(); answers whether it completed.
    bool decrypt(const std::string& from) {
        // The decrypter is handed an existing folder; create_directories does nothing when it is
        // already there, so several runs in one test are harmless.
        fs::create_directories(output());
        FolderDecrypter decrypter(kKey, observer_, cancelled_);
        // True when the run finishes and false when cancelled_ stops it; data that will not
        // decrypt throws instead.
        return decrypter.decrypt(from, output());
    }

    // The name of the exception that the run raises, "" when it raises none.
    std::string failureOf(const std::string& from) {
        try {
            decrypt(from);
        } catch (const QVRException& e) {
            reason_ = e.reason();
            return e.name();
        }
        return "";
    }

    TemporaryFolder folder_;
    RecordingObserver observer_;
    std::atomic<bool> cancelled_{false};
    std::string reason_;
};

TEST_F(FolderDecrypterTest, ATreeDecryptsToItsPlaintextWithProgressAddingUpToItsSize) {
    // Sizes around the cipher block and the 4096-byte chunk: only the last chunk is padded.
    std::map<std::string, std::string> files;
    unsigned seed = 1;
    // Sizes just under, at and over the 8-byte block and the 4096-byte chunk, plus empty; seed++
    // gives each file different bytes.
    for (size_t size : {0, 1, 7, 8, 4088, 4095, 4096, 4097, 8192, 10000}) {
        files["f" + std::to_string(size)] = samplePlaintext(size, seed++);
    }
    files["Letters/2023/to Ann.txt"] = "Dear Ann,\n";
    files["Letters/empty"] = "";
    files["Photos/beach.jpg"] = samplePlaintext(50000, seed++);
    EncryptedTree tree(kKey, files);
    tree.writeTo(source());
    // Made after writeTo, and never listed in files, so only the folder check below covers them;
    // expectDecryptedIn counts regular files alone.
    fs::create_directories(source() + "/Empty/Deeper");

    // Sizing must report nothing to the observer, since observer_.bytes is later compared with the
    // byte count of one run only.
    FolderDecrypter sizer(kKey, observer_, cancelled_);
    uint64_t size = sizer.sizeOfSource(source());
    ASSERT_TRUE(decrypt(source()));
    tree.expectDecryptedIn(output());
    EXPECT_TRUE(fs::is_directory(output() + "/Empty/Deeper"));

    uint64_t encrypted = 0;
    for (const auto& [path, plain] : files) {
        // Progress and source size count encrypted bytes on disk, not plaintext, so the expected
        // total is the sum of padded sizes.
        encrypted += static_cast<uint64_t>(Encrypter::paddedSizeForSize(plain.size()));
    }
    EXPECT_EQ(size, encrypted);
    EXPECT_EQ(observer_.bytes, encrypted);
    EXPECT_EQ(observer_.files.size(), files.size());
}

TEST_F(FolderDecrypterTest, ASingleFileDecryptsUnderItsOwnName) {
    EncryptedTree tree(kKey, {{"empty.txt", ""}, {"block.bin", samplePlaintext(4096, 3)}});
    tree.writeTo(source());
    for (const auto& [name, plain] : tree.files()) {
        ASSERT_TRUE(decrypt(source() + "/" + name)) << name;
        EXPECT_TRUE(readFile(output() + "/" + name) == plain) << name;
    }
    EXPECT_EQ(fs::file_size(source() + "/block.bin"), 4104u);  // read as 4096 and 8
    // The loop visits the map in sorted order, so block.bin is decrypted before empty.txt, and the
    // observer records both runs in that order.
    EXPECT_EQ(observer_.files, (std::vector<std::string>{output() + "/block.bin", output() + "/empty.txt"}));
}

TEST_F(FolderDecrypterTest, OutputFoldersAreNumberedAndEveryNameIsClaimedAnew) {
    const std::string destination = folder_ / "Desktop";
    fs::create_directories(destination);
    EXPECT_EQ(FolderDecrypter::makeOutputFolder(destination), destination + "/Decrypted Files");
    // A trailing slash makes no difference to the result; the second folder gets a two-digit
    // number starting at 01.
    EXPECT_EQ(FolderDecrypter::makeOutputFolder(destination + "/"),
              destination + "/Decrypted Files 01");
    // Whatever holds a name, a file or a link to somewhere else, is passed over, never used.
    writeFile(destination + "/Decrypted Files 02", "a file");
    fs::create_directory_symlink(folder_ / "elsewhere", destination + "/Decrypted Files 03");
    EXPECT_EQ(FolderDecrypter::makeOutputFolder(destination), destination + "/Decrypted Files 04");
    // The link to a missing folder was neither followed nor used to create its target.
    EXPECT_FALSE(fs::exists(folder_ / "elsewhere"));
    // Uses up 05 to 99, so the next number takes three digits rather than wrapping.
    for (int n = 5; n < 100; ++n) FolderDecrypter::makeOutputFolder(destination);
    EXPECT_EQ(FolderDecrypter::makeOutputFolder(destination), destination + "/Decrypted Files 100");

    try {
        FolderDecrypter::makeOutputFolder(folder_ / "missing");
        FAIL() << "made a folder in a missing destination";
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), "DecryptAppError");
        // The reason names the first candidate path, the one that failed to be created.
        EXPECT_EQ(e.reason(), "Cannot create destination directory: " + folder_ / "missing/Decrypted Files");
    }
}

TEST_F(FolderDecrypterTest, DataThatDoesNotDecryptEndsTheRunAsADecryptError) {
    Encrypter encrypter(kKey);
    const std::string plain = samplePlaintext(5000, 7);
    const std::string encrypted = textOf(*encrypter.encryptData(bytesOf(plain), true));
    Encrypter otherKey(bytesOf("another key"));
    const std::string wrongKey = textOf(*otherKey.encryptData(bytesOf(plain), true));
    struct Case {
        const char* what;
        std::string contents;
    } cases[] = {
        {"encrypted under another key", wrongKey},
        {"not a whole number of blocks", encrypted.substr(0, encrypted.size() - 3)},
        {"cut after a whole chunk", encrypted.substr(0, 4096)},
        {"empty", ""},
        {"plain text", std::string(4104, 'x')},
    };
    for (const Case& c : cases) {
        // Clears both source and output, so no file from an earlier case can make this check pass
        // or fail.
        fs::remove_all(folder_.path());
        fs::create_directories(folder_.path());
        writeFile(source() + "/file", c.contents);
        EXPECT_EQ(failureOf(source()), "DecryptError") << c.what;
        // A run that throws must remove the output file it had begun, even when nothing was
        // written to it.
        EXPECT_FALSE(fs::exists(output() + "/file")) << c.what << ": a partial or empty file stays";
    }
}

TEST_F(FolderDecrypterTest, OnlyADesktopStoreFileThatDoesNotDecryptIsPassedOver) {
    EncryptedTree tree(kKey, {{"Photos/beach.jpg", samplePlaintext(9000, 4)}});
    tree.writeTo(source());
    writeFile(source() + "/.DS_Store", std::string(6000, 'd'));  // written by a desktop, plain
    // An empty file fails as a DecryptError elsewhere, so this one passes only because of its
    // name.
    writeFile(source() + "/Photos/.DS_Store", "");
    ASSERT_TRUE(decrypt(source()));
    EXPECT_TRUE(readFile(output() + "/Photos/beach.jpg") == tree.files().at("Photos/beach.jpg"));

    fs::remove_all(output());
    // The name only ends in .DS_Store, so it is not passed over, and its plain bytes stop the run.
    writeFile(source() + "/notes.DS_Store", std::string(6000, 'd'));
    EXPECT_EQ(failureOf(source()), "DecryptError");
}

TEST_F(FolderDecrypterTest, OnlyRegularFilesAreReadAndFolderLinksAreNotFollowed) {
    EncryptedTree inside(kKey, {{"kept.txt", "kept"}});
    inside.writeTo(source());
    EncryptedTree outside(kKey, {{"secret.txt", "outside the source"}, {"linked.txt", "linked"}});
    outside.writeTo(folder_ / "elsewhere");
    fs::create_directory_symlink(folder_ / "elsewhere", source() + "/folder link");
    fs::create_symlink(folder_ / "elsewhere/linked.txt", source() + "/file link.txt");
    fs::create_symlink(folder_ / "nowhere", source() + "/dangling");
    ASSERT_EQ(mkfifo((source() + "/pipe").c_str(), 0600), 0);

    FolderDecrypter sizer(kKey, observer_, cancelled_);
    // Only kept.txt (4 bytes) and the file link's target (6 bytes) count, each padded to one
    // 8-byte block: 8 + 8 = 16.
    EXPECT_EQ(sizer.sizeOfSource(source()), 16u);
    ASSERT_TRUE(decrypt(source()));  // returns at all: the FIFO is never opened for reading
    // The key is never used in this check; the object only supplies the expected paths and
    // contents.
    EncryptedTree({}, {{"kept.txt", "kept"}, {"file link.txt", "linked"}}).expectDecryptedIn(output());
    EXPECT_FALSE(fs::exists(output() + "/folder link"));
}

TEST_F(FolderDecrypterTest, CancelStopsInTheMiddleOfAFileAndRemovesThatFile) {
    std::map<std::string, std::string> files;
    for (unsigned i = 0; i < 6; ++i) files["small " + std::to_string(i)] = samplePlaintext(100, i);
    files["large"] = samplePlaintext(100000, 9);
    EncryptedTree tree(kKey, files);
    tree.writeTo(source());
    // Cancels as soon as any bytes of "large" have been read, which depends on each file being
    // announced before its bytes are reported.
    observer_.afterRead = [this] {
        if (observer_.files.back() == output() + "/large") cancelled_ = true;
    };

    EXPECT_FALSE(decrypt(source()));
    EXPECT_FALSE(fs::exists(output() + "/large"));
    // Fewer bytes read than the large file alone holds shows the run stopped partway through it.
    EXPECT_LT(observer_.bytes, 100000u);
    // What was finished before stays, whole.
    for (const auto& entry : fs::directory_iterator(output())) {
        // Which small files finished depends on the order of traversal, so only the files present
        // are checked, each against its full plaintext.
        EXPECT_TRUE(readFile(entry.path()) == files.at(entry.path().filename().string()));
    }
}

}  // namespace
}  // namespace tavi
