/*
 * Drives the decrypt window. Start-up picks the key, destination and source. clickDecrypt
 * validates the input, mounts an image if needed and starts a worker thread that runs
 * FolderDecrypter. The worker reports through Observer callbacks, which add up progress under
 * lock_ and post at most one queued showProgress, and through runOnMainThreadAndWait for
 * sizeCalculated and finishDecryptingWithError. cancelRequested_ is shared with the decrypter; the
 * destructor sets closing_ to release a waiting worker before joining it.
 */
#include "decrypt/DecryptAppController.h"

#include <dirent.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <QFileIconProvider>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "decrypt/DecryptStatusSheet.h"
#include "decrypt/DecryptWindow.h"
#include "decrypt/QtPathChooser.h"
#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/PathPrefix.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"
#include "model/Configuration.h"
#include "model/KeyManager.h"
#include "widgets/QtAlerts.h"
#include "widgets/ShownNames.h"

namespace tavi {

namespace {

namespace fs = std::filesystem;

// Matched against the last component of a mount point in findSource.
constexpr char kRestoreVolumePrefix[] = "Tavi Restore";
constexpr char kRestoreImagePrefix[] = "tavi_";
// hasImageExtension compares this case-insensitively; findSource compares it exactly.
constexpr char kImageExtension[] = ".dmg";
constexpr char kErrorTitle[] = "Error decrypting";
constexpr char kWrongKeyText[] =
    "There was an error decrypting your files. Double check that the key you specified is "
    "correct.";
constexpr int kIconSize = 32;

void wipe(Bytes& bytes) {
    // Overwrites the contents before clear(), so the emptied buffer does not keep key bytes.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

std::string lastComponent(const std::string& path) {
    std::vector<std::string> components = componentsOfPath(path);
    // A path with no components, such as "", gives "".
    return components.empty() ? "" : components.back();
}

// The path's last name and its icon from the desktop's theme.
void showPath(QLabel& field, QLabel& icon, const std::string& path) {
    field.setText(ShownNames::lastPathComponent(path));
    field.setToolTip(ShownNames::toolTip(path));
    // An empty path clears the icon instead of asking the icon provider about "".
    if (path.empty()) {
        icon.clear();
    } else {
        icon.setPixmap(QFileIconProvider()
                           .icon(QFileInfo(QString::fromStdString(path)))
                           .pixmap(kIconSize, kIconSize));
    }
}

// The mount points of block devices, in the order of the mount table.
std::vector<std::string> mountedVolumes(const std::string& mountTable) {
    std::vector<std::string> volumes;
    std::ifstream table(mountTable);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string device;
        std::string mountPoint;
        // Only lines whose first field starts with "/dev/" count. The mount point field is
        // unescaped because the mount table escapes characters such as spaces.
        if (fields >> device >> mountPoint && device.starts_with("/dev/")) {
            volumes.push_back(unescapeMountField(mountPoint));
        }
    }
    return volumes;
}

// The names in a folder, in the order of the listing.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list. readdir also returns "." and "..".
    if (DIR* listing = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
        closedir(listing);
    }
    return names;
}

bool isListableFolder(const std::string& path) {
    // True only when opendir succeeds, which needs an existing, readable directory.
    DIR* listing = opendir(path.c_str());
    if (listing) closedir(listing);
    return listing != nullptr;
}

// Whether inner is folder itself or lies below it, after links and "..", on whole components.
bool isInside(const std::string& inner, const std::string& folder) {
    std::error_code ignored;
    // Both sides are resolved first, so a destination of "/src/../src/out" with source "/src"
    // compares "/src/out" against "/src" and counts as inside.
    return pathHasPrefix(fs::weakly_canonical(inner, ignored).string(),
                         fs::weakly_canonical(folder, ignored).string());
}

bool hasImageExtension(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    // Lower-cased so ".DMG" also matches.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return extension == kImageExtension;
}

std::string alertText(const DecryptAppController::Outcome& outcome) {
    // Only the two decrypter names get specific texts. Any other name, including "" for an error
    // that is not a QVRException, gets the unknown-error text.
    if (outcome.errorName == FolderDecrypter::kDecryptError) return kWrongKeyText;
    if (outcome.errorName == FolderDecrypter::kDecryptAppError) {
        return "There was an error decrypting your files: " + outcome.errorReason;
    }
    return "There was an unknown error while decrypting your files. Please contact Tavi support "
           "for assistance.";
}

}  // namespace

// The status sheet is parented to the window and so lives as long as it. Own alerts and chooser
// are made only when the context gives none.
DecryptAppController::DecryptAppController(DecryptAppContext context)
    : context_(std::move(context)),
      window_(std::make_unique<DecryptWindow>()),
      statusPanel_(new DecryptStatusSheet(window_.get())) {
    if (!context_.alerts) ownAlerts_ = std::make_unique<QtAlerts>(window_.get());
    if (!context_.chooser) ownChooser_ = std::make_unique<QtPathChooser>(window_.get());
    // Actions are connected before awakeFromNib, so the radio toggles made at start-up already
    // enable or disable the key field.
    connectActions();
    awakeFromNib();
}

DecryptAppController::~DecryptAppController() {
    // The cancel flag is set first so the decrypter stops. closing_ is set and waiters are woken
    // under the lock, so a worker in runOnMainThreadAndWait returns without the main thread. Then
    // the thread is joined; it still unmounts its image before ending. The stored key is wiped
    // last.
    cancelRequested_ = true;
    {
        MutexLock guard(lock_);
        closing_ = true;
        handled_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    wipe(privateKey_);
}

void DecryptAppController::connectActions() {
    DecryptWindow& w = *window_;
    connect(w.sourceBrowseButton, &QPushButton::clicked, this,
            [this] { clickBrowse(BrowseTarget::SourceFolder); });
    connect(w.sourceFileBrowseButton, &QPushButton::clicked, this,
            [this] { clickBrowse(BrowseTarget::SourceFile); });
    connect(w.destinationBrowseButton, &QPushButton::clicked, this,
            [this] { clickBrowse(BrowseTarget::Destination); });
    connect(w.decryptButton, &QPushButton::clicked, this, [this] { clickDecrypt(); });
    // The key field is editable only while the typed key is chosen.
    connect(w.useSpecifiedKeyButtonCell, &QRadioButton::toggled, w.keyTextView,
            &QLineEdit::setEnabled);
    w.onClose = [this] { windowWillClose(); };
    statusPanel_->onCancel = [this] { clickCancelDecrypt(); };
}

void DecryptAppController::awakeFromNib() {
    chooseStoredKeyIfReadable();
    setDestinationPath(firstDestination());
    setSourcePath(findSource());
}

void DecryptAppController::chooseStoredKeyIfReadable() {
    DecryptWindow& w = *window_;
    // The stored-key option starts disabled, with the typed key chosen. It is enabled and chosen
    // only when readStoredKey gives non-empty bytes.
    w.useKeyFromConfigurationButtonCell->setEnabled(false);
    w.useSpecifiedKeyButtonCell->setChecked(true);
    try {
        std::optional<Bytes> key = context_.readStoredKey ? context_.readStoredKey() : std::nullopt;
        if (!key || key->empty()) return;
        privateKey_ = std::move(*key);
        w.useKeyFromConfigurationButtonCell->setEnabled(true);
        w.useKeyFromConfigurationButtonCell->setChecked(true);
    } catch (const std::exception& e) {
        QVRLogError("Cannot read the stored personal key: %s", e.what());
        // The window is not shown yet, so the alert waits for showWindow.
        storedKeyUnreadable_ = true;
    }
}

// A destination that does not exist would only be refused at the click.
std::string DecryptAppController::firstDestination() const {
    std::error_code error;
    // The error_code overload means a missing desktop does not throw. The home folder is not
    // checked.
    return fs::is_directory(context_.desktopFolder, error) ? context_.desktopFolder
                                                          : context_.homeFolder;
}

std::string DecryptAppController::findSource() const {
    for (const std::string& volume : mountedVolumes(context_.mountTable)) {
        // A volume counts only when it lies strictly below a media folder. "/media/u/<prefix> 2"
        // matches, but "/media" itself does not.
        bool onMedia = std::any_of(
            context_.mediaFolders.begin(), context_.mediaFolders.end(),
            [&](const std::string& media) { return pathHasPrefix(volume, media) && volume != media; });
        if (onMedia && lastComponent(volume).starts_with(kRestoreVolumePrefix)) return volume;
    }
    // With no desktop folder, opendir("") is not tried.
    if (context_.desktopFolder.empty()) return "";
    for (const std::string& name : namesIn(context_.desktopFolder)) {
        // The first match in readdir order wins, and readdir order is not sorted.
        if (name.starts_with(kRestoreImagePrefix) && fs::path(name).extension() == kImageExtension) {
            return (fs::path(context_.desktopFolder) / name).string();
        }
    }
    return "";
}

void DecryptAppController::showWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
    // The alert is shown once, after the window is visible. The flag is cleared so a later
    // showWindow does not repeat it.
    if (!storedKeyUnreadable_) return;
    storedKeyUnreadable_ = false;
    alert("storedKeyError", "Cannot read the stored key",
          "The personal key stored on this computer cannot be read. Type your key to decrypt "
          "your files.");
}

void DecryptAppController::setSourcePath(const std::string& path) {
    sourcePath_ = path;
    showPath(*window_->sourceTextField, *window_->sourceIconImageView, path);
}

void DecryptAppController::setDestinationPath(const std::string& path) {
    destinationPath_ = path;
    showPath(*window_->destinationTextField, *window_->destinationIconImageView, path);
}

void DecryptAppController::clickBrowse(BrowseTarget target) {
    // ownChooser_ exists exactly when the context gives no chooser.
    PathChooser& chooser = context_.chooser ? *context_.chooser : *ownChooser_;
    switch (target) {
        case BrowseTarget::SourceFolder:
            // A cancelled dialog (nullopt) leaves the current path unchanged.
            if (auto path = chooser.chooseFolder(sourcePath_, false)) setSourcePath(*path);
            break;
        case BrowseTarget::SourceFile:
            if (auto path = chooser.chooseFile(sourcePath_)) setSourcePath(*path);
            break;
        case BrowseTarget::Destination:
            if (auto path = chooser.chooseFolder(destinationPath_, true)) setDestinationPath(*path);
            break;
    }
}

Bytes DecryptAppController::chosenKey() const {
    // With the stored key chosen, a copy of privateKey_ is returned.
    if (!window_->useSpecifiedKeyButtonCell->isChecked()) return privateKey_;
    QByteArray typed = window_->keyTextView->text().toUtf8();
    Bytes text(typed.begin(), typed.end());
    // The UTF-8 copy is wiped as soon as its bytes are copied.
    OPENSSL_cleanse(typed.data(), typed.size());
    Bytes key = KeyManager::keyDataForLongKeyData(text);
    wipe(text);
    return key;
}

bool DecryptAppController::inputIsValid(const Bytes& key) {
    // Checks run in order, and only the first failure alerts. The key is checked last, so the
    // wrong-key text appears only when the paths are acceptable.
    if (sourcePath_.empty() || destinationPath_.empty()) {
        alert("chooseSourceAndDestination", "Please choose Source and Destination",
              "You must choose both a source and destination to decrypt.");
    } else if (!isListableFolder(destinationPath_)) {
        alert("chooseDestination", "Please choose a destination",
              "You must choose a folder to decrypt the files into.");
    } else if (isInside(destinationPath_, sourcePath_)) {
        alert("chooseDifferentDestination", "Please choose a different destination",
              "Please select a destination folder that is not inside the source folder");
    } else if (key.empty()) {
        alert("decryptError", kErrorTitle, kWrongKeyText);
    } else {
        return true;
    }
    return false;
}

void DecryptAppController::clickDecrypt() {
    // Clicks during Sizing or Decrypting are ignored.
    if (state_ != State::Idle) return;
    Bytes key = chosenKey();
    if (!inputIsValid(key)) {
        // A rejected key is wiped before returning.
        wipe(key);
        return;
    }
    std::string source = sourcePath_;
    bool mounted = false;
    if (hasImageExtension(source)) {
        std::string mountPoint = mountDiskImage(source);
        // mounted decides whether the worker unmounts afterwards. A failed mount keeps the image
        // path and decrypts it as one file.
        mounted = !mountPoint.empty();
        if (mounted) {
            source = mountPoint;
        } else {
            QVRLog("Cannot mount %s; decrypting it as a single file", QVRLogName(source).c_str());
        }
    }
    decryptFilesFrom(source, destinationPath_, std::move(key), mounted);
}

void DecryptAppController::decryptFilesFrom(const std::string& source,
                                             const std::string& destination, Bytes key,
                                             bool unmountSourceAfter) {
    // A previous worker has already reported its end (state_ is Idle only after
    // finishDecryptingWithError), so this join only waits for its last log line.
    if (worker_.joinable()) worker_.join();
    // The flag is cleared before the new thread starts, so a cancel from the last run does not
    // stop this one.
    cancelRequested_ = false;
    state_ = State::Sizing;
    totalBytes_ = 0;
    doneBytes_ = 0;
    statusPanel_->currentDecryptFileTextField->setText(kCalculatingSizeText);
    // A 0..0 range makes the bar busy while the size is unknown. Cancel stays disabled until
    // sizeCalculated.
    statusPanel_->progressIndicator->setRange(0, 0);
    statusPanel_->statusPanelCancelButton->setEnabled(false);
    statusPanel_->open();
    worker_ = std::thread(
        [this, options = Options{source, destination, std::move(key), unmountSourceAfter}]() mutable {
            runDecryptThreadWithOptions(std::move(options));
        });
}

void DecryptAppController::sizeCalculated(uint64_t total) {
    state_ = State::Decrypting;
    totalBytes_ = total;
    // Progress is scaled to kProgressSteps.
    statusPanel_->progressIndicator->setRange(0, kProgressSteps);
    statusPanel_->progressIndicator->setValue(0);
    statusPanel_->statusPanelCancelButton->setEnabled(true);
}

void DecryptAppController::showProgress() {
    uint64_t count;
    std::string file;
    {
        MutexLock guard(lock_);
        count = pendingBytes_;
        // swap takes the file name and leaves pendingFile_ empty. Clearing progressPosted_ under
        // the lock lets the next callback post again.
        file.swap(pendingFile_);
        pendingBytes_ = 0;
        progressPosted_ = false;
    }
    // An empty name means no new file since the last update, so the label is kept.
    if (!file.empty()) statusPanel_->currentDecryptFileTextField->setText(ShownNames::name(file));
    incrementProgressBarBy(count);
}

void DecryptAppController::incrementProgressBarBy(uint64_t count) {
    doneBytes_ += count;
    // The share is clamped at 1, and is 0 for a total of 0. With total 4000 and done 1000, the
    // share is 0.25 and the value is 2500.
    double share = totalBytes_ ? static_cast<double>(std::min(doneBytes_, totalBytes_)) /
                                     static_cast<double>(totalBytes_)
                               : 0.0;
    statusPanel_->progressIndicator->setValue(static_cast<int>(share * kProgressSteps));
}

void DecryptAppController::clickCancelDecrypt() {
    // Disabling the button also makes the sheet ignore Escape. The worker sees the flag through
    // the decrypter.
    statusPanel_->statusPanelCancelButton->setEnabled(false);
    cancelRequested_ = true;
}

void DecryptAppController::finishDecryptingWithError(const Outcome& outcome) {
    statusPanel_->hide();
    // Idle allows a new run. The output folder is recorded on cancel and on error too, and may be
    // "" if the run failed before it was made.
    state_ = State::Idle;
    fullDestinationPath_ = outcome.outputFolder;
    // An engaged errorName, even "", takes the error path.
    if (outcome.errorName) {
        QVRLog("Exception while decrypting: %s", outcome.errorReason.c_str());
        alert("decryptError", kErrorTitle, alertText(outcome));
    } else if (outcome.completed) {
        if (context_.openFolder) context_.openFolder(outcome.outputFolder);
    } else {
        QVRLog("Decryption cancelled");
    }
}

void DecryptAppController::windowWillClose() {
    if (context_.quit) context_.quit();
}

Alerts& DecryptAppController::alerts() {
    return context_.alerts ? *context_.alerts : *ownAlerts_;
}

void DecryptAppController::alert(const std::string& key, const std::string& title,
                                 const std::string& text) {
    alerts().runAlert(key, title, text, "OK");
}

void DecryptAppController::runDecryptThreadWithOptions(Options options) {
    setThreadName("decrypt");
    QVRLog("Beginning decryption of %s to %s", QVRLogName(options.sourcePath).c_str(),
           QVRLogName(options.destinationPath).c_str());
    Outcome outcome;
    // Both exception kinds become an Outcome, so the key wipe, the unmount and the report below
    // always run.
    try {
        outcome.completed = runDecryptFilesFrom(options.sourcePath, options.destinationPath,
                                                options.keyData, outcome.outputFolder);
    } catch (const QVRException& e) {
        QVRLog("Error decrypting: %s", e.what());
        outcome.errorName = e.name();
        outcome.errorReason = e.reason();
    } catch (const std::exception& e) {
        QVRLog("Error decrypting: %s", e.what());
        // "" marks an error that is not a QVRException, so alertText gives the unknown-error text.
        outcome.errorName = "";
        outcome.errorReason = e.what();
    }
    wipe(options.keyData);
    // The image is unmounted before the main thread is told the run ended.
    if (options.doUnmountSource) unmountDiskImageAtPath(options.sourcePath);
    // The outcome is captured by value because the wait returns early when the controller is
    // closing.
    runOnMainThreadAndWait([this, outcome] { finishDecryptingWithError(outcome); });
    QVRLog("Done decrypting");
}

bool DecryptAppController::runDecryptFilesFrom(const std::string& source,
                                               const std::string& destination, const Bytes& key,
                                               std::string& outputFolder) {
    // The decrypter reports to this object and reads cancelRequested_ by reference.
    FolderDecrypter decrypter(key, *this, cancelRequested_);
    uint64_t total = decrypter.sizeOfSource(source);
    // The sheet shows the bar and enables Cancel before the first byte is read.
    runOnMainThreadAndWait([this, total] { sizeCalculated(total); });
    // The output folder is made only after sizing succeeds.
    outputFolder = FolderDecrypter::makeOutputFolder(destination);
    return decrypter.decrypt(source, outputFolder);
}

void DecryptAppController::decryptingFile(const std::string& outputPath) {
    MutexLock guard(lock_);
    // Only the last component is kept. A newer file replaces it if the main thread has not shown
    // it yet.
    pendingFile_ = lastComponent(outputPath);
    postProgress();
}

void DecryptAppController::bytesRead(uint64_t count) {
    MutexLock guard(lock_);
    // Bytes add up between updates: fifty calls before showProgress runs give one update with
    // their sum.
    pendingBytes_ += count;
    postProgress();
}

// At most one update waits on the main thread; later ones add to it.
void DecryptAppController::postProgress() {
    if (progressPosted_) return;
    progressPosted_ = true;
    // Queued to this object's thread, the main thread. It is posted while lock_ is held and runs
    // later, so showProgress can take the lock.
    QMetaObject::invokeMethod(this, [this] { showProgress(); }, Qt::QueuedConnection);
}

void DecryptAppController::runOnMainThreadAndWait(std::function<void()> fn) {
    {
        MutexLock guard(lock_);
        // Once closing, nothing is posted and the worker goes on at once.
        if (closing_) return;
        reportHandled_ = false;
    }
    QMetaObject::invokeMethod(
        this,
        [this, fn = std::move(fn)] {
            fn();
            MutexLock guard(lock_);
            reportHandled_ = true;
            handled_.notify_all();
        },
        Qt::QueuedConnection);
    MutexLock guard(lock_);
    // closing_ in the predicate lets the destructor's notify release a worker whose posted call
    // will never run.
    guard.wait(handled_, [this]() NO_THREAD_SAFETY_ANALYSIS { return reportHandled_ || closing_; });
}

std::optional<Bytes> DecryptAppController::readConfigurationKey() {
    std::string stateDatabase = applicationSupportPath() + "/" + ConfigurationDatabase::kFileName;
    struct stat info {};
    // The file is checked first, so a missing database gives nothing rather than being opened.
    if (stat(stateDatabase.c_str(), &info) != 0) return std::nullopt;
    std::unique_ptr<Configuration> configuration = Configuration::configuration();
    // A configuration that cannot be opened is raised as DatabaseOpenError.
    if (!configuration) throw QVRException("DatabaseOpenError", "Cannot open " + stateDatabase);
    return configuration->privateEncryptionKey();
}

}  // namespace tavi
