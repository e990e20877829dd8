#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/Bytes.h"

namespace tavi {

class Alerts;
class PathChooser;

// What the decrypt window reaches outside itself, so the tests can stand in for each part.
struct DecryptAppContext {
    // Not owned; they outlive the controller. nullptr: Qt's message boxes and file dialogs,
    // modal to the window.
    Alerts* alerts = nullptr;
    PathChooser* chooser = nullptr;
    // The personal key stored on this computer, or nothing; may raise.
    std::function<std::optional<Bytes>()> readStoredKey;
    // Shows a folder in the desktop's file manager.
    std::function<void(const std::string& folder)> openFolder;
    // Ends the application.
    std::function<void()> quit;
    // The first destination, and a place where restore images are looked for.
    std::string desktopFolder;
    // The first destination where the desktop folder does not exist.
    std::string homeFolder;
    // Where mounted restore volumes are looked for: the mount table, and the folders below
    // which removable volumes are mounted.
    std::string mountTable = "/proc/self/mounts";
    std::vector<std::string> mediaFolders = {"/media", "/run/media"};
};

}  // namespace tavi
