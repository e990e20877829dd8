#include "model/RestoreQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/FileManagerAdditions.h"
#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"

namespace tavi {

namespace {

constexpr mode_t kFolderMode = 0700;

bool holdsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Why someone other than the user or root could change what lies in this folder; "" when
// nobody can. Above the queue's folder, root's folders and sticky ones (where others cannot
// rename or remove what is not theirs) are fine too.
std::string othersCanChange(const struct stat& info, bool queueFolder) {
    if (!S_ISDIR(info.st_mode)) return "is not a folder";
    const uid_t user = geteuid();
    if (info.st_uid != user && (queueFolder || info.st_uid != 0)) {
        return "is owned by user " + std::to_string(info.st_uid);
    }
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (othersWrite && (queueFolder || !(info.st_mode & S_ISVTX))) {
        return "is writable by group or others";
    }
    return "";
}

// Opens the folder by walking from "/" one name at a time, following no link, and checks each
// folder on the descriptor the walk holds; -1 with `problem` set unless nobody but the user or
// root can change the folder.
int openOwnFolder(const std::string& folder, std::string& problem) {
    const std::vector<std::string> names = componentsOfPath(folder);
    if (names.empty() || names.front() != "/") {
        problem = folder + " is not an absolute path";
        return -1;
    }
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) problem = std::string("/ cannot be opened (") + strerror(errno) + ")";
    std::string walked;
    for (size_t i = 0; fd >= 0 && problem.empty(); ++i) {
        struct stat info {};
        problem = fstat(fd, &info) == 0 ? othersCanChange(info, i + 1 == names.size())
                                        : std::string(strerror(errno));
        if (!problem.empty()) problem = (walked.empty() ? "/" : walked) + " " + problem;
        if (!problem.empty() || i + 1 == names.size()) break;
        walked += "/" + names[i + 1];
        int next = -1;
        if (!isSingleFileName(names[i + 1])) {
            problem = walked + " is not a plain name";
        } else if ((next = openat(fd, names[i + 1].c_str(),
                                  O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
            problem = walked + " is not a folder (" + strerror(errno) + ")";
        }
        ::close(fd);
        fd = next;
    }
    if (!problem.empty() && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Makes the queue file in the checked folder when missing and checks it on its descriptor: a
// regular file of the user's, not writable by group or others, not a link. "" when it is.
std::string fileProblem(int folder) {
    const int fd = openat(folder, RestoreQueueDatabase::kFileName,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          RestoreQueueDatabase::kFileMode);
    if (fd < 0) return std::string("cannot be opened (") + strerror(errno) + ")";
    struct stat info {};
    std::string problem;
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
    if (state && state[0] == '/') return std::string(state) + "/tavi";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.local/state/tavi";
    return std::nullopt;
}

std::unique_ptr<RestoreQueue> RestoreQueue::openForCurrentUser() {
    const std::optional<std::string> folder = defaultFolder();
    if (!folder) {
        QVRLogWarning("No restore queue: neither XDG_STATE_HOME nor HOME names a folder");
        return nullptr;
    }
    return open(*folder);
}

std::unique_ptr<RestoreQueue> RestoreQueue::open(const std::string& folder) {
    // The folder is made first and judged after, so a folder someone else made is refused too.
    createDirectoryAtPath(folder, kFolderMode, true);
    const std::string path = folder + "/" + RestoreQueueDatabase::kFileName;
    std::string problem;
    const int folderFd = openOwnFolder(folder, problem);
    if (folderFd >= 0) {
        problem = fileProblem(folderFd);
        if (!problem.empty()) problem = path + " " + problem;
        ::close(folderFd);
    }
    if (!problem.empty()) {
        QVRLogError("The restore queue is not kept: %s", problem.c_str());
        return nullptr;
    }
    try {
        auto db = std::make_unique<RestoreQueueDatabase>();
        db->open(path, RestoreQueueDatabase::kFileMode);
        db->setup();
        return std::unique_ptr<RestoreQueue>(new RestoreQueue(std::move(db)));
    } catch (const SQLiteException& e) {
        QVRLogError("The restore queue %s cannot be opened: %s", path.c_str(), e.what());
        return nullptr;
    }
}

void RestoreQueue::save(const std::vector<RestoreFile>& files, const std::string& root) {
    SQLiteTransaction transaction(*db_);
    db_->executeUpdate("DELETE FROM restoring_files");
    SQLiteStatement insert = db_->prepareStatement(
        "INSERT INTO restoring_files (filename, epoch, filesize, destination, filetype, "
        "hasfork, root) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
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
        saved.files[file.filename] = std::move(file);
    }
    return saved;
}

void RestoreQueue::complete(const RestoreFile& file) {
    db_->executeUpdate("DELETE FROM restoring_files WHERE filename = ?1",
                       {SQLiteValue(file.filename)});
}

void RestoreQueue::clear() {
    db_->executeUpdate("DELETE FROM restoring_files");
}

}  // namespace tavi
