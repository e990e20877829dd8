#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavi {

class Alerts;
class DelayedCalls;
class FolderChooser;
class QVRUserNotifications;
class RestoreQueue;
class SQLiteManifest;

// What the restore window reaches outside itself, so tests can stand in for each part. The
// pointers are not owned and outlive the window's controller.
struct RestoreContext {
    Alerts* alerts = nullptr;
    DelayedCalls* delayedCalls = nullptr;
    FolderChooser* folderChooser = nullptr;
    QVRUserNotifications* notifications = nullptr;
    // Opens manifest.db: a new object on every call (the start-up thread's, then the window's);
    // nullptr when it cannot be opened.
    std::function<std::unique_ptr<SQLiteManifest>()> openManifest;
    // Bytes free to the user where `path` (or its nearest existing parent) lies; nothing when
    // unknown.
    std::function<std::optional<uint64_t>(const std::string& path)> freeSpace;
    // Whether manifest.db failing to open is this user's missing permission (not a member of
    // the shared group).
    std::function<bool()> manifestAccessDenied;
    // Opens the running user's own restore queue; nullptr, with why in `problem`, when none
    // can be kept (a restore then runs without one and cannot be resumed).
    std::function<std::unique_ptr<RestoreQueue>(std::string* problem)> openRestoreQueue;
    // The folder shown first; the first destination is the desktop folder, or the home folder
    // where the desktop folder does not exist.
    std::string homeFolder;
    std::string desktopFolder;

    // The running user's: their restore queue, $HOME, their desktop folder (the XDG user folder),
    // manifest.db of the application-support folder and the permission check on it, and the file
    // system's free space. The pointers stay empty.
    static RestoreContext forCurrentUser();
};

}  // namespace tavi
