/*
 * Both public methods first require the status program to be an executable file and then read the
 * autostart entry through readEntry. The autostart writer is called only after a read they accept,
 * so an entry that cannot be read is never overwritten.
 */
#include "config/StatusLoginItem.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/QVRLog.h"

namespace tavi {

namespace {
constexpr char kEntryName[] = "tavi-status";
constexpr char kDisplayName[] = "Tavi Status";
}  // namespace

StatusLoginItem::StatusLoginItem(std::string programPath)
    : programPath_(std::move(programPath)), autostart_(kEntryName) {}

bool StatusLoginItem::programExists() const {
    return !programPath_.empty() && access(programPath_.c_str(), X_OK) == 0;
}

// Status 0 and ENOENT are normal outcomes. Any other status is logged and the entry is read once
// more, with the second status only logged; the caller gets false and changes nothing.
bool StatusLoginItem::readEntry(std::string& exec, int& status) const {
    status = autostart_.readExec(exec);
    if (status == 0 || status == ENOENT) return true;
    QVRLog("Error listing login items: %d", status);
    status = autostart_.readExec(exec);
    QVRLog("Second try: %d", status);
    return false;
}

void StatusLoginItem::verifyStatusInLoginItems() {
    if (!programExists()) {
        QVRLog("Could not find Status application, not adding to Login Items");
        return;
    }
    std::string exec;
    int status = 0;
    // Stops on an unreadable entry and on ENOENT; only an entry that exists but starts another
    // program goes on to add().
    if (!readEntry(exec, status) || status == ENOENT) return;
    if (autostart_.startsProgram(programPath_)) return;
    QVRLog("Removing wrong Status application Login Item: (old: %s, new: %s)",
           QVRLogName(exec).c_str(), QVRLogName(programPath_).c_str());
    // The new entry is renamed over the old one, so the session never finds no entry.
    QVRLog("Adding new Status application to login items");
    if (!autostart_.add(programPath_, kDisplayName)) {
        QVRLog("Error adding Status application to Login Items: %d", errno);
    }
}

void StatusLoginItem::addStatusToLoginItems() {
    if (!programExists()) {
        QVRLog("Could not find Status app, not adding to Login Items");
        return;
    }
    std::string exec;
    int status = 0;
    // Here status 0 means an entry already exists, and it is left alone whatever program it
    // starts.
    if (!readEntry(exec, status) || status == 0) return;
    QVRLog("Adding Status application to Login Items");
    if (!autostart_.add(programPath_, kDisplayName)) {
        QVRLog("Could not add Status application to Login Items: error %d", errno);
    }
}

}  // namespace tavi
