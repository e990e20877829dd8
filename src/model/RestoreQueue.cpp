/*
 * Keeps the pending files of a restore in an SQLite queue owned by the current user. open makes
 * the folder and checks both the folder and the queue file through descriptors. Only after that
 * does RestoreQueueDatabase open the file by path and set it up; a refusal or an SQLite failure
 * yields nullptr with a reason. save replaces every row in one transaction, saved reads back the
 * rows of the first saved root and drops those that fail the NUL and destination checks, and
 * complete and clear delete rows.
 */
#include "model/RestoreQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/FileManagerAdditions.h"
#include "foundation/PathPrefix.h"
#include "foundation/PrivateFolder.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"

namespace tavi {

namespace {

// Owner-only read, write and search, so nobody but the user can add, rename or remove names in a
// folder made here.
constexpr mode_t kFolderMode = 0700;

bool holdsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Makes the queue file in the checked folder when missing and checks it on its descriptor: a
// regular file of the user's, not writable by group or others, not a link. "" when it is.
std::string fileProblem(int folder) {
    // The name is opened relative to the checked folder's descriptor, so it is not resolved again
    // from "/". O_NOFOLLOW makes a link at that name fail, O_NONBLOCK keeps a FIFO there from
    // holding up the open, and O_CREAT makes a missing file with kFileMode less the umask.
    const int fd = openat(folder, RestoreQueueDatabase::kFileName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          RestoreQueueDatabase::kFileMode);
    if (fd < 0) return std::string("cannot be opened (") + strerror(errno) + ")";
    struct stat info {};
    std::string problem;
    // fstat reads the very object that was opened, so the checks and the open concern one file; a
    // failed fstat counts as not regular.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "is not a regular file";
    } else if (info.st_uid != geteuid()) {
        problem = "is owned by user " + std::to_string(info.st_uid);
    } else if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = "is writable by group or others";
    }
    ::close(fd);
    return problem;
}

}  // namespace

RestoreQueue::RestoreQueue(std::unique_ptr<RestoreQueueDatabase> db) : db_(std::move(db)) {}

RestoreQueue::~RestoreQueue() = default;

std::optional<std::string> RestoreQueue::defaultFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // Only absolute values count: XDG_STATE_HOME=state is skipped, and then HOME=/home/u gives
    // /home/u/.local/state/tavi.
    if (state && state[0] == '/') return std::string(state) + "/tavi";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/tavi";
    return std::nullopt;
}

std::unique_ptr<RestoreQueue> RestoreQueue::openForCurrentUser(std::string* problem) {
    const std::optional<std::string> folder = defaultFolder();
    if (!folder) {
        QVRLogWarning("No restore queue: neither XDG_STATE_HOME nor HOME names a folder");
        if (problem) *problem = "neither XDG_STATE_HOME nor HOME names a folder";
        return nullptr;
    }
    return open(*folder, problem);
}

std::unique_ptr<RestoreQueue> RestoreQueue::open(const std::string& folder, std::string* problem) {
    // The folder is made first and judged after, so a folder someone else made is refused too.
    createDirectoryAtPath(folder, kFolderMode, true);
    std::string path = folder + "/" + RestoreQueueDatabase::kFileName;
    std::string why;
    {
        const PrivateFolder checked(folder);
        why = checked.problem();
        if (why.empty()) {
            // Where the walk arrived: a path with a link on it would not open.
            path = checked.path() + "/" + RestoreQueueDatabase::kFileName;
            why = fileProblem(checked.descriptor());
            // The reason names the file, as in "<folder>/restore-queue.db is writable by group or
            // others".
            if (!why.empty()) why = path + " " + why;
        }
    }
    if (!why.empty()) {
        QVRLogError("The restore queue is not kept: %s", why.c_str());
        if (problem) *problem = why;
        return nullptr;
    }
    try {
        auto db = std::make_unique<RestoreQueueDatabase>();
        db->open(path, RestoreQueueDatabase::kFileMode);
        db->setup();
        return std::unique_ptr<RestoreQueue>(new RestoreQueue(std::move(db)));
    } catch (const SQLiteException& e) {
        QVRLogError("The restore queue %s cannot be opened: %s", path.c_str(), e.what());
        if (problem) *problem = path + " cannot be opened: " + e.what();
        return nullptr;
    }
}

void RestoreQueue::save(const std::vector<RestoreFile>& files, const std::string& root) {
    // The delete and the inserts become visible together at commit, so another connection sees the
    // old queue or the whole new one.
    SQLiteTransaction transaction(*db_);
    db_->executeUpdate("DELETE FROM restoring_files");
    SQLiteStatement insert = db_->prepareStatement(
        "INSERT INTO restoring_files (filename, epoch, filesize, destination, filetype, "
        "hasfork, root) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // One prepared statement serves every row; all seven parameters are bound again each time, so
    // no value carries over from the row before.
    for (const RestoreFile& file : files) {
        insert.bindString(file.filename, 1);
        insert.bindInt64(file.epoch, 2);
        insert.bindInt64(file.filesize, 3);
        insert.bindString(file.destination, 4);
        insert.bindString(file.filetype, 5);
        insert.bindBool(file.hasResourceFork, 6);
        insert.bindString(root, 7);
        insert.executeUpdate();
    }
    insert.finalize();
    transaction.commit();
}

RestoreQueue::Saved RestoreQueue::saved() {
    Saved saved;
    SQLiteResultSet rows = db_->executeQuery(
        "SELECT filename, epoch, filesize, destination, filetype, hasfork, root FROM "
        "restoring_files WHERE root = (SELECT root FROM restoring_files ORDER BY rowid LIMIT 1)");
    while (rows.nextRow()) {
        RestoreFile file;
        file.filename = rows.stringForIndex(0).value_or("");
        file.epoch = rows.longLongForIndex(1);
        file.filesize = rows.longLongForIndex(2);
        file.destination = rows.stringForIndex(3).value_or("");
        file.filetype = rows.stringForIndex(4).value_or("");
        file.hasResourceFork = rows.boolForIndex(5);
        saved.root = rows.stringForIndex(6).value_or("");
        // The text SQLite answers keeps its NUL bytes, which a C string would cut short.
        if (holdsNul(file.filename) || holdsNul(file.filetype) ||
            !liesStrictlyBelow(file.destination, saved.root)) {
            QVRLogWarning("Saved restore of %s left out: its destination %s is not inside %s",
                          QVRLogName(file.filename).c_str(), QVRLogName(file.destination).c_str(),
                          QVRLogName(saved.root).c_str());
            continue;
        }
        // Rows are keyed by filename, so a later row with the same filename replaces an earlier
        // one.
        saved.files[file.filename] = std::move(file);
    }
    return saved;
}

void RestoreQueue::complete(const RestoreFile& file) {
    // Removes every row with that filename, whatever its epoch, destination or root.
    db_->executeUpdate("DELETE FROM restoring_files WHERE filename = ?1",
                       {SQLiteValue(file.filename)});
}

void RestoreQueue::clear() {
    db_->executeUpdate("DELETE FROM restoring_files");
}

}  // namespace tavi
