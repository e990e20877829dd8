#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "decrypt/DecryptAppContext.h"
#include "decrypt/FolderDecrypter.h"
#include "foundation/Mutex.h"
#include "runtime/Bytes.h"

namespace tavi {

class Alerts;
class DecryptStatusSheet;
class DecryptWindow;
class PathChooser;

// The decrypt application's window: a source (a folder, a mounted restore volume, a disk image
// or a single file), a destination folder and a key (the personal key stored on this computer
// or a typed one, folded by KeyManager), then Decrypt. The files are decrypted by a
// FolderDecrypter on the thread "decrypt" into a new folder "Decrypted Files" (" 01", " 02",
// ... once taken) inside the destination, under a sheet that shows the file, a bar by bytes
// read and Cancel. At the end the output folder is opened, or an alert names the cause; a
// cancelled run opens nothing. A source whose extension is "dmg" (any case) is mounted read-only
// through udisksctl for the run and unmounted afterwards, whatever happened; one that does not
// mount is decrypted as a single file. Closing the window quits.
//
// Start-up: the typed key is chosen unless a stored key can be read (a failure to read it is an
// alert once the window shows); the destination is the desktop folder; the source is the first
// mounted volume named "Tavi Restore..." under the media folders, else the first "tavi_*.dmg" on
// the desktop, else none.
//
// Main thread, except the worker's own functions. The key is never logged; key buffers are
// wiped. Destroying the controller cancels a run and waits for its thread (an image is still
// unmounted).
class DecryptAppController : public QObject, private FolderDecrypter::Observer {
  public:
    enum class State { Idle, Sizing, Decrypting };
    enum class BrowseTarget { SourceFolder, SourceFile, Destination };

    // How a run ended; no error and not completed means cancelled.
    struct Outcome {
        std::string outputFolder;
        bool completed = false;
        std::optional<std::string> errorName;  // "" for an error that is not a QVRException
        std::string errorReason;
    };

    static constexpr char kCalculatingSizeText[] = "Calculating size...";
    static constexpr int kProgressSteps = 10000;

    explicit DecryptAppController(DecryptAppContext context);
    ~DecryptAppController() override;

    DecryptWindow* decryptWindow() const { return window_.get(); }
    DecryptStatusSheet* statusPanel() const { return statusPanel_; }
    // Shows the window, then the alert of a stored key that could not be read.
    void showWindow();

    void clickDecrypt();
    void clickBrowse(BrowseTarget target);
    void clickCancelDecrypt();
    void windowWillClose();

    void setSourcePath(const std::string& path);
    void setDestinationPath(const std::string& path);
    const std::string& sourcePath() const { return sourcePath_; }
    const std::string& destinationPath() const { return destinationPath_; }
    // The output folder of the last run; "" before the first.
    const std::string& fullDestinationPath() const { return fullDestinationPath_; }
    State state() const { return state_; }

    // The personal key in state.db, when state.db exists (it is never made here); raises
    // what reading it raises.
    static std::optional<Bytes> readConfigurationKey();

  private:
    struct Options {
        std::string sourcePath;
        std::string destinationPath;
        Bytes keyData;
        bool doUnmountSource = false;
    };

    void awakeFromNib();
    void connectActions();
    void chooseStoredKeyIfReadable();
    std::string firstDestination() const;
    std::string findSource() const;
    // The alert of the first input that keeps a run from starting.
    bool inputIsValid(const Bytes& key);
    Bytes chosenKey() const;
    void decryptFilesFrom(const std::string& source, const std::string& destination, Bytes key,
                          bool unmountSourceAfter);
    void sizeCalculated(uint64_t total);
    void showProgress() EXCLUDES(lock_);
    void incrementProgressBarBy(uint64_t count);
    void finishDecryptingWithError(const Outcome& outcome);
    Alerts& alerts();
    void alert(const std::string& key, const std::string& title, const std::string& text);

    // The worker, on the thread "decrypt".
    void runDecryptThreadWithOptions(Options options);
    bool runDecryptFilesFrom(const std::string& source, const std::string& destination,
                             const Bytes& key, std::string& outputFolder);
    void decryptingFile(const std::string& outputPath) override EXCLUDES(lock_);
    void bytesRead(uint64_t count) override EXCLUDES(lock_);
    void postProgress() REQUIRES(lock_);
    // Runs fn on the main thread and waits for it, unless the controller is going away.
    void runOnMainThreadAndWait(std::function<void()> fn) EXCLUDES(lock_);

    OWNING_THREAD_ONLY
    DecryptAppContext context_;
    std::unique_ptr<DecryptWindow> window_;
    DecryptStatusSheet* statusPanel_;  // owned by the window
    std::unique_ptr<Alerts> ownAlerts_;
    std::unique_ptr<PathChooser> ownChooser_;
    Bytes privateKey_;
    bool storedKeyUnreadable_ = false;
    std::string sourcePath_;
    std::string destinationPath_;
    std::string fullDestinationPath_;
    State state_ = State::Idle;
    uint64_t totalBytes_ = 0;
    uint64_t doneBytes_ = 0;
    std::thread worker_;

    ANY_THREAD
    std::atomic<bool> cancelRequested_{false};

    Mutex lock_;
    std::condition_variable handled_;
    uint64_t pendingBytes_ GUARDED_BY(lock_) = 0;
    std::string pendingFile_ GUARDED_BY(lock_);
    bool progressPosted_ GUARDED_BY(lock_) = false;
    bool reportHandled_ GUARDED_BY(lock_) = false;
    bool closing_ GUARDED_BY(lock_) = false;
};

}  // namespace tavi
