/*
 * Drives DecryptAppController through its window and its click methods with every outside
 * dependency replaced. Fake alerts and a fake file chooser record what the controller asks for.
 * Context callbacks record opened folders and quit requests and supply the stored key. The
 * disk-image tools point at a shell script in a temporary folder and at a mount-table file that
 * the tests write. Most tests write a tree encrypted under the folded typed key, run a decryption,
 * wait for the controller to return to State::Idle, and then inspect alerts, opened folders, the
 * status sheet, the script's call log or the program log. A last test reads the configuration key
 * from a state database under a scoped root.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <fstream>
#include <stdexcept>

#include "decrypt/DecryptAppController.h"
#include "decrypt/DecryptStatusSheet.h"
#include "decrypt/DecryptTestSupport.h"
#include "decrypt/DecryptWindow.h"
#include "decrypt/PathChooser.h"
#include "desktop/DesktopTestSupport.h"
#include "foundation/AppPaths.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/StringAdditions.h"
#include "model/Configuration.h"
#include "model/KeyManager.h"
#include "support/HostileNames.h"
#include "widgets/Alerts.h"
#include "widgets/WidgetTestSupport.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// Longer than a Blowfish key and not ASCII, so the typed key must be folded from its UTF-8.
const std::string kTypedKey = "Grüße aus dem Süden, wo der Schlüssel länger als sechsundfünfzig Bytes ist";
// Expected alert text for a wrong key or a malformed encrypted file, shared by several cases.
const std::string kWrongDoubleCheck =
    "There was an error decrypting your files. Double check that the key you specified is "
    "correct.";

// One recorded alert: its identifying key, title and body text.
struct Shown {
    std::string key, title, text;
};

// Answers every alert with its default button and fails the test if that button is not "OK".
class FakeAlerts : public Alerts {
  public:
    Answer runAlert(const std::string& key, const std::string& title, const std::string& text,
                    const std::string& defaultButton, const std::string&) override {
        EXPECT_EQ(defaultButton, "OK");
        shown.push_back({key, title, text});
        return Answer::Default;
    }
    std::vector<Shown> shown;
};

// Logs every request as text that includes the start path and whether a new folder may be made,
// then returns the same answer for files and folders; an empty answer acts as a cancel.
class FakeChooser : public PathChooser {
  public:
    std::optional<std::string> chooseFile(const std::string& start) override {
        asked.push_back("file from " + start);
        return answer;
    }
    std::optional<std::string> chooseFolder(const std::string& start, bool mayCreate) override {
        asked.push_back(std::string(mayCreate ? "new " : "") + "folder from " + start);
        return answer;
    }
    std::optional<std::string> answer;
    std::vector<std::string> asked;
};

class DecryptAppControllerTest : public testing::Test {
  protected:
    // A Desktop folder makes it the default destination, and an empty mount table means no restore
    // volume is found unless a test writes one.
    DecryptAppControllerTest() {
        fs::create_directories(desktop());
        writeFile(mountTable(), "");
        setDiskImageTools({folder_ / "udisksctl", mountTable()});
    }
    // Resets the disk-image tools so no later test uses paths in this test's deleted folder.
    ~DecryptAppControllerTest() override { setDiskImageTools({}); }

    std::string desktop() const { return folder_ / "Desktop"; }
    std::string mountTable() const { return folder_ / "mounts"; }

    // Every call builds a new controller wired to this fixture; its callbacks capture this, so the
    // controller must not outlive the fixture.
    std::unique_ptr<DecryptAppController> open() {
        DecryptAppContext context;
        context.alerts = &alerts_;
        context.chooser = &chooser_;
        // Calls through storedKey_ at read time, so a test can swap the key source before calling
        // open.
        context.readStoredKey = [this] { return storedKey_(); };
        context.openFolder = [this](const std::string& folder) { opened_.push_back(folder); };
        context.quit = [this] { ++quits_; };
        context.desktopFolder = desktop();
        context.homeFolder = folder_.path();
        context.mountTable = mountTable();
        return std::make_unique<DecryptAppController>(std::move(context));
    }

    // Types the key and decrypts source into destination; waits until the run has ended.
    void decrypt(DecryptAppController& controller, const std::string& source,
                 const std::string& destination, const std::string& typedKey = kTypedKey) {
        controller.setSourcePath(source);
        controller.setDestinationPath(destination);
        // Selects the typed-key option explicitly, or a readable stored key would be used instead.
        controller.decryptWindow()->useSpecifiedKeyButtonCell->setChecked(true);
        controller.decryptWindow()->keyTextView->setText(QString::fromStdString(typedKey));
        controller.clickDecrypt();
        waitUntilIdle(controller);
    }

    void waitUntilIdle(DecryptAppController& controller) {
        // qWaitFor keeps processing Qt events while it polls, so the worker's progress reaches the
        // controller; it gives up after 60 seconds.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return controller.state() == DecryptAppController::State::Idle; }, 60000));
    }

    // The tree encrypted under the folded typed key, written to source.
    EncryptedTree writeTree(const std::string& source) {
        // The key is folded from the typed text's UTF-8 bytes, exactly as the controller must fold
        // it; the tree mixes nested folders, an empty file and files of several sizes.
        EncryptedTree tree(KeyManager::keyDataForLongKeyData(bytesOf(kTypedKey)),
                           {{"notes.txt", "Things to do\n"},
                            {"Letters/to Ann.txt", samplePlaintext(5000, 1)},
                            {"Letters/Old/empty.txt", ""},
                            {"Photos/beach.jpg", samplePlaintext(70000, 2)}});
        tree.writeTo(source);
        return tree;
    }

    // A stand-in for udisksctl that logs its arguments; loopSetup and mount are shell commands.
    void writeUdisksctl(const std::string& loopSetup, const std::string& mount) {
        // The script appends its arguments to the calls file, one line per run, and succeeds for
        // any subcommand other than loop-setup and mount.
        writeFile(folder_ / "udisksctl", "#!/bin/sh\necho \"$*\" >> '" + folder_ / "calls" +
                                             "'\ncase \"$1\" in\nloop-setup) " + loopSetup +
                                             " ;;\nmount) " + mount + " ;;\n*) exit 0 ;;\nesac\n");
        // Without the execute bit the controller could not run the script at all.
        fs::permissions(folder_ / "udisksctl", fs::perms::owner_all);
    }

    std::vector<std::string> udisksctlCalls() {
        std::vector<std::string> lines;
        std::ifstream file(folder_ / "calls");
        // A calls file that does not exist yields an empty list, because the stream simply fails
        // to open.
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    TemporaryFolder folder_;
    FakeAlerts alerts_;
    FakeChooser chooser_;
    // By default no key is stored.
    std::function<std::optional<Bytes>()> storedKey_ = [] { return std::nullopt; };
    std::vector<std::string> opened_;
    int quits_ = 0;
};

// An empty stored key counts as no key; a key source that throws also leaves the typed-key option
// chosen, and its alert appears only once the window is shown.
TEST_F(DecryptAppControllerTest, StartUpChoosesTheStoredKeyOnlyWhenOneCanBeRead) {
    struct Case {
        const char* what;
        std::function<std::optional<Bytes>()> stored;
        bool storedChosen;
        bool alerted;
    } cases[] = {
        {"none stored", [] { return std::nullopt; }, false, false},
        {"an empty key", [] { return Bytes(); }, false, false},
        {"a stored key", [] { return bytesOf("stored"); }, true, false},
        {"reading raises",
         []() -> std::optional<Bytes> { throw std::runtime_error("DeploymentError"); }, false,
         true},
    };
    for (const Case& c : cases) {
        storedKey_ = c.stored;
        alerts_.shown.clear();
        // A new controller per case, since the key option is chosen when the controller is built.
        auto controller = open();
        DecryptWindow& window = *controller->decryptWindow();
        EXPECT_EQ(window.useKeyFromConfigurationButtonCell->isEnabled(), c.storedChosen) << c.what;
        EXPECT_EQ(window.useKeyFromConfigurationButtonCell->isChecked(), c.storedChosen) << c.what;
        EXPECT_EQ(window.useSpecifiedKeyButtonCell->isChecked(), !c.storedChosen) << c.what;
        EXPECT_EQ(window.keyTextView->isEnabled(), !c.storedChosen) << c.what;
        EXPECT_EQ(controller->destinationPath(), desktop());
        EXPECT_EQ(window.destinationTextField->text(), "Desktop");
        EXPECT_TRUE(alerts_.shown.empty()) << "before the window shows";
        controller->showWindow();
        ASSERT_EQ(alerts_.shown.size(), c.alerted ? 1u : 0u) << c.what;
        if (c.alerted) {
            EXPECT_EQ(alerts_.shown[0].key, "storedKeyError");
        }
    }
}

// Mount points use the \040 escape for spaces, as in the system mount table. The cases show that a
// restore volume mounted from a device under /media or /run/media wins over a desktop image.
// Mounts elsewhere, from tmpfs or with another name are passed over, and desktop files with other
// names give no source.
TEST_F(DecryptAppControllerTest, TheSourceIsARestoreVolumeOnTheMediaElseARestoreImageOnTheDesktop) {
    struct Case {
        const char* what;
        std::string mounts;
        std::vector<std::string> desktopFiles;
        std::string expected;
    } cases[] = {
        {"nothing", "/dev/sda1 / ext4 rw 0 0\n", {"notes.txt", "tavi_x.DMG", "Tavi_x.dmg"}, ""},
        {"an image on the desktop", "", {"photo.dmg", "tavi_restore.dmg"},
         desktop() + "/tavi_restore.dmg"},
        {"a volume under /media",
         "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /media/ann/Tavi\\040Restore\\0402 vfat rw 0 0\n",
         {"tavi_restore.dmg"}, "/media/ann/Tavi Restore 2"},
        {"a volume under /run/media", "/dev/loop3 /run/media/ann/Tavi\\040Restore hfsplus ro 0 0\n",
         {}, "/run/media/ann/Tavi Restore"},
        {"elsewhere, not a device, not a restore",
         "/dev/sdb1 /mnt/Tavi\\040Restore vfat rw 0 0\n"
         "tmpfs /media/Tavi\\040Restore tmpfs rw 0 0\n"
         "/dev/sdc1 /media/ann/Backup vfat rw 0 0\n"
         "/dev/sdd1 /media2/Tavi\\040Restore vfat rw 0 0\n",
         {"tavi_restore.dmg"}, desktop() + "/tavi_restore.dmg"},
    };
    for (const Case& c : cases) {
        // The desktop is rebuilt per case so no earlier case's files remain.
        fs::remove_all(desktop());
        fs::create_directories(desktop());
        for (const std::string& name : c.desktopFiles) writeFile(desktop() + "/" + name, "");
        writeFile(mountTable(), c.mounts);
        auto controller = open();
        EXPECT_EQ(controller->sourcePath(), c.expected) << c.what;
        // The field shows only the last path component, and nothing when there is no source.
        EXPECT_EQ(controller->decryptWindow()->sourceTextField->text().toStdString(),
                  c.expected.empty() ? "" : fs::path(c.expected).filename().string())
            << c.what;
    }
}

TEST_F(DecryptAppControllerTest, WithoutADesktopFolderTheHomeFolderIsTheFirstDestination) {
    // The desktop is an empty folder here, so this removal succeeds and home becomes the
    // destination.
    fs::remove(desktop());
    EXPECT_EQ(open()->destinationPath(), folder_.path());
}

TEST_F(DecryptAppControllerTest, BrowsingStartsAtTheCurrentPathAndTakesTheChoice) {
    auto controller = open();
    chooser_.answer = folder_ / "restored";
    controller->clickBrowse(DecryptAppController::BrowseTarget::SourceFolder);
    EXPECT_EQ(controller->sourcePath(), folder_ / "restored");
    chooser_.answer = folder_ / "restored/file.bin";
    controller->clickBrowse(DecryptAppController::BrowseTarget::SourceFile);
    EXPECT_EQ(controller->sourcePath(), folder_ / "restored/file.bin");
    EXPECT_EQ(controller->decryptWindow()->sourceTextField->text(), "file.bin");
    chooser_.answer = std::nullopt;  // cancelled: nothing changes
    controller->clickBrowse(DecryptAppController::BrowseTarget::Destination);
    EXPECT_EQ(controller->destinationPath(), desktop());
    // The first browse starts from the empty source, the second from the source just chosen; only
    // the destination chooser may create a folder, and its cancel leaves the destination as it
    // was.
    EXPECT_EQ(chooser_.asked, (std::vector<std::string>{"folder from ", "file from " + folder_ / "restored",
                                                         "new folder from " + desktop()}));
}

// A path's name is shown as text: plain, whole on its line, and its tool tip never markup.
TEST_F(DecryptAppControllerTest, PathsShowAsTextWhateverTheirNames) {
    auto controller = open();
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        const std::string path = folder_ / hostile.name;
        controller->setSourcePath(path);
        QLabel* field = controller->decryptWindow()->sourceTextField;
        EXPECT_EQ(field->textFormat(), Qt::PlainText);
        EXPECT_EQ(field->text().toStdString(), stringForShowingName(hostile.name));
        // toolTipText turns the tool tip back into the text it shows, which must be the whole
        // path.
        EXPECT_EQ(toolTipText(field->toolTip()).toStdString(), stringForShowingName(path));
    }
}

// Each case must raise exactly one alert and leave fullDestinationPath empty, so no output folder
// was made. Destinations inside the source are caught even through a symlink, a trailing slash or
// "..", so paths are compared after resolving them. An empty key fails only at the decrypt step.
TEST_F(DecryptAppControllerTest, InputThatCannotBeDecryptedIsRefusedBeforeAnythingStarts) {
    const std::string source = folder_ / "restored";
    writeTree(source);
    writeFile(folder_ / "a file", "");
    fs::create_directory_symlink(source, folder_ / "link to restored");
    struct Case {
        std::string source, destination, key, alertKey, title, text;
    } cases[] = {
        {"", desktop(), kTypedKey, "chooseSourceAndDestination",
         "Please choose Source and Destination",
         "You must choose both a source and destination to decrypt."},
        {source, "", kTypedKey, "chooseSourceAndDestination", "Please choose Source and Destination",
         "You must choose both a source and destination to decrypt."},
        {source, folder_ / "a file", kTypedKey, "chooseDestination", "Please choose a destination",
         "You must choose a folder to decrypt the files into."},
        {source, folder_ / "missing", kTypedKey, "chooseDestination",
         "Please choose a destination", "You must choose a folder to decrypt the files into."},
        {source, source, kTypedKey, "chooseDifferentDestination",
         "Please choose a different destination",
         "Please select a destination folder that is not inside the source folder"},
        {source, folder_ / "link to restored/Letters", kTypedKey, "chooseDifferentDestination",
         "Please choose a different destination",
         "Please select a destination folder that is not inside the source folder"},
        {folder_ / "link to restored/", source + "/Photos/../Letters", kTypedKey,
         "chooseDifferentDestination", "Please choose a different destination",
         "Please select a destination folder that is not inside the source folder"},
        {source, desktop(), "", "decryptError", "Error decrypting", kWrongDoubleCheck},
    };
    auto controller = open();
    for (const Case& c : cases) {
        alerts_.shown.clear();
        // One controller serves every case, which also checks that a refused run leaves it ready
        // for the next.
        decrypt(*controller, c.source, c.destination, c.key);
        ASSERT_EQ(alerts_.shown.size(), 1u) << c.source << " → " << c.destination;
        EXPECT_EQ(alerts_.shown[0].key, c.alertKey) << c.source << " → " << c.destination;
        EXPECT_EQ(alerts_.shown[0].title, c.title);
        EXPECT_EQ(alerts_.shown[0].text, c.text);
        EXPECT_EQ(controller->fullDestinationPath(), "");
    }
    EXPECT_FALSE(controller->statusPanel()->isVisible());
    EXPECT_TRUE(opened_.empty());
}

TEST_F(DecryptAppControllerTest, AFolderDecryptsIntoANewNumberedFolderThatOpensAtTheEnd) {
    const std::string source = folder_ / "restored";
    EncryptedTree tree = writeTree(source);
    // A sibling whose name begins with the source's is not inside it.
    const std::string sibling = folder_ / "restored copy";
    fs::create_directories(sibling);
    auto controller = open();
    controller->showWindow();

    // Repeated runs into one destination never reuse a folder: "Decrypted Files", then " 01", then
    // " 02".
    for (const char* suffix : {"", " 01", " 02"}) {
        decrypt(*controller, source, sibling);
        const std::string expected = sibling + "/Decrypted Files" + suffix;
        ASSERT_EQ(opened_.size(), 1u) << suffix;
        EXPECT_EQ(opened_.back(), expected);
        EXPECT_EQ(controller->fullDestinationPath(), expected);
        tree.expectDecryptedIn(expected);
        opened_.clear();
    }
    EXPECT_TRUE(alerts_.shown.empty());
    DecryptStatusSheet& sheet = *controller->statusPanel();
    EXPECT_FALSE(sheet.isVisible());
    // After success the hidden sheet's bar ends full at a non-zero maximum.
    EXPECT_EQ(sheet.progressIndicator->value(), sheet.progressIndicator->maximum());
    EXPECT_GT(sheet.progressIndicator->maximum(), 0);
}

TEST_F(DecryptAppControllerTest, TheStoredKeyDecryptsWhenItIsChosen) {
    // The stored key is already folded, so it is used as it is, not folded again.
    const Bytes stored = KeyManager::keyDataForLongKeyData(bytesOf(kTypedKey));
    storedKey_ = [&] { return stored; };
    EncryptedTree tree = writeTree(folder_ / "restored");
    auto controller = open();
    controller->setSourcePath(folder_ / "restored");
    // The stored-key option is chosen at start, so this typed text must be ignored.
    controller->decryptWindow()->keyTextView->setText("typed but not chosen");
    controller->clickDecrypt();
    waitUntilIdle(*controller);
    ASSERT_EQ(opened_.size(), 1u);
    tree.expectDecryptedIn(opened_[0]);
}

TEST_F(DecryptAppControllerTest, EachFailureShowsItsAlertAndOpensNothing) {
    const std::string source = folder_ / "restored";
    writeTree(source);
    auto controller = open();
    // Arrangements build on each other: the empty file stays until the third case removes it, and
    // the last case deletes the whole source.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string key;
        std::string text;
    } cases[] = {
        {"a wrong key", [] {}, "not the key", kWrongDoubleCheck},
        {"a 0-byte file", [&] { writeFile(source + "/Letters/zero", ""); }, kTypedKey,
         kWrongDoubleCheck},
        {"a file that is not a whole number of blocks",
         [&] {
             // Removed so only the file of the wrong size causes this failure.
             fs::remove(source + "/Letters/zero");
             writeFile(source + "/Letters/odd", std::string(4107, 'x'));
         },
         kTypedKey, kWrongDoubleCheck},
        {"a source that went away", [&] { fs::remove_all(source); }, kTypedKey,
         "There was an error decrypting your files: Cannot open " + source + " for reading"},
    };
    for (const Case& c : cases) {
        alerts_.shown.clear();
        c.arrange();
        decrypt(*controller, source, desktop(), c.key);
        ASSERT_EQ(alerts_.shown.size(), 1u) << c.what;
        EXPECT_EQ(alerts_.shown[0].key, "decryptError") << c.what;
        EXPECT_EQ(alerts_.shown[0].title, "Error decrypting") << c.what;
        EXPECT_EQ(alerts_.shown[0].text, c.text) << c.what;
        EXPECT_FALSE(controller->statusPanel()->isVisible());
    }
    EXPECT_TRUE(opened_.empty());
}

TEST_F(DecryptAppControllerTest, NoKeyReachesTheLog) {
    const std::string source = folder_ / "restored";
    writeTree(source);
    const std::string wrongKey = "a wrong key that stays secret too";
    auto controller = open();
    // Captures the debug log across one successful and one failed run.
    std::string log = logOf(QVRLogLevelDebug, folder_ / "log", [&] {
        decrypt(*controller, source, desktop());
        decrypt(*controller, source, desktop(), wrongKey);
    });
    // These two lines prove logging was active, so the absence checks below mean something.
    ASSERT_NE(log.find("Beginning decryption of " + source), std::string::npos) << log;
    ASSERT_NE(log.find("Exception while decrypting"), std::string::npos) << log;
    Bytes folded = KeyManager::keyDataForLongKeyData(bytesOf(kTypedKey));
    std::string hex;
    // Lowercase hex, high nibble first, covers one common way a key could be printed.
    for (uint8_t byte : folded) {
        hex += "0123456789abcdef"[byte >> 4];
        hex += "0123456789abcdef"[byte & 15];
    }
    for (const std::string& secret : {kTypedKey, wrongKey, textOf(folded), hex}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(DecryptAppControllerTest, CancelEndsTheRunQuietlyWithoutAPartialFile) {
    // A 1 MiB file gives the worker more than one chunk to read.
    EncryptedTree tree(KeyManager::keyDataForLongKeyData(bytesOf(kTypedKey)),
                       {{"large.bin", samplePlaintext(1 << 20, 5)}});
    tree.writeTo(folder_ / "restored");
    auto controller = open();
    controller->setSourcePath(folder_ / "restored/large.bin");
    controller->decryptWindow()->keyTextView->setText(QString::fromStdString(kTypedKey));
    controller->clickDecrypt();
    ASSERT_TRUE(controller->statusPanel()->isVisible());
    EXPECT_EQ(controller->statusPanel()->currentDecryptFileTextField->text(), "Calculating size...");
    // The cancel button is disabled while the size is being calculated; clickCancelDecrypt is
    // called directly regardless.
    EXPECT_FALSE(controller->statusPanel()->statusPanelCancelButton->isEnabled());
    // The worker waits for the sheet to show the size before it reads, so this cancel lands
    // before the first chunk is decrypted, whatever the timing.
    controller->clickCancelDecrypt();
    waitUntilIdle(*controller);

    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(controller->fullDestinationPath(), desktop() + "/Decrypted Files");
    // The output folder was made but is left empty, and no alert or opened folder follows a
    // cancel.
    EXPECT_TRUE(fs::is_empty(desktop() + "/Decrypted Files"));
    EXPECT_FALSE(controller->statusPanel()->isVisible());
}

TEST_F(DecryptAppControllerTest, AnImageIsMountedReadOnlyForTheRunAndUnmountedWhateverHappens) {
    const std::string image = desktop() + "/tavi_restore.DMG";
    writeFile(image, "");
    const std::string volume = folder_ / "media/Tavi Restore";
    EncryptedTree tree = writeTree(volume);
    writeFile(mountTable(), "/dev/loop7 " + folder_ / "media/Tavi\\040Restore hfsplus ro 0 0\n");
    // The script echoes its fourth argument, the image path, as mapped to /dev/loop7, and its
    // third, the device, as mounted at the volume the mount table lists.
    writeUdisksctl("echo \"Mapped file $4 as /dev/loop7.\"",
                   "echo \"Mounted $3 at " + volume + "\"");
    // Read-only loop setup, mount, unmount and loop delete, in this order.
    const std::vector<std::string> calls{"loop-setup -r -f " + image, "mount -b /dev/loop7",
                                         "unmount -b /dev/loop7", "loop-delete -b /dev/loop7"};
    auto controller = open();

    decrypt(*controller, image, desktop());
    ASSERT_EQ(opened_.size(), 1u);
    tree.expectDecryptedIn(opened_[0]);
    EXPECT_EQ(udisksctlCalls(), calls);

    // Clears the log so the failed run's calls are checked on their own; they must match, so the
    // image is unmounted after an error too.
    fs::remove(folder_ / "calls");
    decrypt(*controller, image, desktop(), "not the key");
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(udisksctlCalls(), calls);
}

TEST_F(DecryptAppControllerTest, AnImageThatDoesNotMountIsDecryptedAsASingleFile) {
    const std::string image = folder_ / "restore.dmg";
    // The only encrypted file is named restore.dmg, so the image itself is the encrypted file.
    EncryptedTree tree(KeyManager::keyDataForLongKeyData(bytesOf(kTypedKey)),
                       {{"restore.dmg", samplePlaintext(9000, 6)}});
    tree.writeTo(folder_.path());
    // loop-setup fails, so the controller falls back to the image as one file and never calls
    // mount or any cleanup.
    writeUdisksctl("echo 'Error setting up loop device for " + image + "' >&2; exit 1", "exit 0");
    auto controller = open();
    decrypt(*controller, image, desktop());
    ASSERT_EQ(opened_.size(), 1u);
    tree.expectDecryptedIn(opened_[0]);
    EXPECT_EQ(udisksctlCalls(), std::vector<std::string>{"loop-setup -r -f " + image});
}

TEST_F(DecryptAppControllerTest, ClosingTheWindowQuitsAndAClosedRunStillUnmounts) {
    const std::string image = desktop() + "/tavi_restore.dmg";
    writeFile(image, "");
    const std::string volume = folder_ / "media/Tavi Restore";
    writeTree(volume);
    writeFile(mountTable(), "/dev/loop7 " + folder_ / "media/Tavi\\040Restore hfsplus ro 0 0\n");
    writeUdisksctl("echo \"Mapped file $4 as /dev/loop7.\"", "echo \"Mounted $3 at " + volume + "\"");
    auto controller = open();
    controller->showWindow();
    controller->decryptWindow()->keyTextView->setText(QString::fromStdString(kTypedKey));
    controller->clickDecrypt();
    // Closing the window while the run is going asks the app to quit.
    controller->decryptWindow()->close();
    EXPECT_EQ(quits_, 1);
    controller.reset();  // the program ends with the run still going
    // The controller's teardown still runs loop-delete as the last call.
    EXPECT_EQ(udisksctlCalls().back(), "loop-delete -b /dev/loop7");
    EXPECT_TRUE(opened_.empty());
}

// Without a deployment settings file no key is read, and looking for one creates no state
// database. With settings and a configuration the key stays absent until one is set, and then
// reads back as the same bytes.
TEST(DecryptAppKeyTest, TheStoredKeyIsReadOnlyFromAnExistingStateDatabase) {
    ScopedTaviRoot root;
    // Unset so the default deployment settings path under the scoped root is used.
    unsetenv(DeploymentSettings::kPathVariable);
    const std::string stateDatabase = rootedPath("/var/lib/tavi/state.db");
    EXPECT_EQ(DecryptAppController::readConfigurationKey(), std::nullopt);
    EXPECT_FALSE(fs::exists(stateDatabase)) << "made by looking for it";

    writeFile(rootedPath(DeploymentSettings::kDefaultPath),
              "root_admin_number=1\nproduct_code_name=tavi\ndomain=tavi.test\ngeneric_key=" +
                  std::string(56, 'g') + "\nconfiguration_key=" + std::string(48, 'c') +
                  "\nmanifest_hash_start=" + std::string(40, '0') +
                  "\ndownload_base_url=https://updates.tavi.test/\n"
                  "error_link_format=https://help.tavi.test/%@\n");
    auto configuration = Configuration::configuration("tavi-test", std::nullopt);
    ASSERT_TRUE(configuration);
    EXPECT_EQ(DecryptAppController::readConfigurationKey(), std::nullopt);
    configuration->setPrivateEncryptionKey(bytesOf("folded key"));
    EXPECT_EQ(DecryptAppController::readConfigurationKey(), bytesOf("folded key"));
}

}  // namespace
}  // namespace tavi
