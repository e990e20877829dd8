#include "foundation/TrustedFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace tavi {

namespace {

constexpr std::string_view kRefused = "is refused:";

// The folders from "/" down to the file, and the file's own name. A relative path is taken from
// the working folder; ".." is resolved in the text, which is safe because only the names
// answered here are opened and checked.
bool splitPath(const std::string& path, std::vector<std::string>& names) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (!cwd) return false;
        absolute = std::string(cwd) + "/" + absolute;
        free(cwd);
    }
    size_t start = 0;
    while (start < absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        const std::string name = absolute.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    return !names.empty();
}

bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// Why the folder `name` may let someone else change what lies below it; "" when it may not.
// A folder others may write is accepted only with the sticky bit: there only an entry's owner
// and the folder's owner may rename or remove it, and the next entry must be a trusted owner's
// too.
std::string folderProblem(const struct stat& info, const std::string& name) {
    if (!S_ISDIR(info.st_mode)) return "cannot be read (" + name + " is not a folder)";
    if (!trustedOwner(info.st_uid)) {
        return "is refused: the folder " + name + " above it is owned by user " +
               std::to_string(info.st_uid) + ", not by root";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX)) {
        return "is refused: the folder " + name + " above it is writable by group or others";
    }
    return "";
}

// Why the file itself may be changed by someone else; "" when it may not.
std::string fileOwnerProblem(const struct stat& info, const std::string& modes) {
    if (!trustedOwner(info.st_uid)) {
        return "is refused: it is owned by user " + std::to_string(info.st_uid) + ", not by root";
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        return "is refused: it is writable by group or others (it must be " + modes + ")";
    }
    return "";
}

// Opens the file for reading by walking from "/" one name at a time without following any
// link, checking each folder on the way; -1 with `problem` set when it cannot be trusted or
// read. O_NONBLOCK: a FIFO planted at the path must not hang the reader.
int openTrusted(const std::string& path, std::string& problem) {
    std::vector<std::string> names;
    if (!splitPath(path, names)) {
        problem = "cannot be read (it names no file)";
        return -1;
    }
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string walked;
    for (size_t i = 0; folder >= 0 && i < names.size(); ++i) {
        struct stat info {};
        if (fstat(folder, &info) != 0) {
            problem = std::string("cannot be read (") + strerror(errno) + ")";
        } else {
            problem = folderProblem(info, walked.empty() ? "/" : walked);
        }
        walked += "/" + names[i];
        const bool last = i + 1 == names.size();
        const int flags = last ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH;
        const int next = problem.empty()
                             ? ::openat(folder, names[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        const int openError = errno;
        ::close(folder);
        folder = next;
        if (!problem.empty()) return -1;
        if (next >= 0 && !last && fstat(next, &info) == 0 && S_ISLNK(info.st_mode)) {
            problem = "is refused: it is reached through the symbolic link " + walked;
        } else if (next < 0 && openError == ELOOP) {
            problem = "is refused: it is a symbolic link";
        } else if (next < 0) {
            problem = std::string("cannot be read (") + strerror(openError) + ")";
        }
        if (!problem.empty()) {
            if (next >= 0) ::close(next);
            return -1;
        }
    }
    if (folder < 0 && problem.empty()) problem = "cannot be read (the root folder)";
    return folder;
}

}  // namespace

TrustedFile TrustedFile::read(const std::string& path, off_t maxSize, const std::string& modes) {
    TrustedFile file;
    const int fd = openTrusted(path, file.problem_);
    if (fd < 0) return file;
    file.readFrom(fd, maxSize, modes);
    ::close(fd);
    if (!file.problem_.empty()) {
        OPENSSL_cleanse(file.contents_.data(), file.contents_.size());
        file.contents_.clear();
    }
    return file;
}

void TrustedFile::readFrom(int fd, off_t maxSize, const std::string& modes) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem_ = "is not a regular file";
        return;
    }
    problem_ = fileOwnerProblem(info, modes);
    if (!problem_.empty()) return;
    if (info.st_size > maxSize) {
        problem_ = "is too large";
        return;
    }
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        contents_.append(buffer, static_cast<size_t>(got));
        if (contents_.size() > static_cast<size_t>(maxSize)) break;
    }
    if (got < 0) problem_ = std::string("cannot be read (") + strerror(errno) + ")";
    if (contents_.size() > static_cast<size_t>(maxSize)) problem_ = "is too large";
    OPENSSL_cleanse(buffer, sizeof buffer);
}

std::string TrustedFile::signature(const std::string& path) {
    std::vector<std::string> names;
    if (!splitPath(path, names)) return "no file";
    std::string walked;
    std::string signature;
    for (size_t i = 0; i < names.size(); ++i) {
        walked += "/" + names[i];
        struct stat info {};
        if (lstat(walked.c_str(), &info) != 0) {
            return signature + "missing " + std::to_string(errno);
        }
        signature += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                     std::to_string(info.st_mode) + ":" + std::to_string(info.st_uid);
        if (i + 1 == names.size()) {
            signature += ":" + std::to_string(info.st_ctim.tv_sec) + "." +
                         std::to_string(info.st_ctim.tv_nsec) + ":" +
                         std::to_string(info.st_mtim.tv_sec) + "." +
                         std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_size);
        }
        signature += "/";
    }
    return signature;
}

TrustedFile::~TrustedFile() {
    OPENSSL_cleanse(contents_.data(), contents_.size());
}

bool TrustedFile::refused() const {
    return problem_.starts_with(kRefused);
}

}  // namespace tavi
