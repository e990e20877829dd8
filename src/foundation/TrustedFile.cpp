#include "foundation/TrustedFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace tavi {

namespace {

using Outcome = TrustedFile::Outcome;

// Why a file was not read: what the caller is told, and the text that follows its name.
struct Failure {
    Outcome outcome;
    std::string text;
};

Failure refusal(const std::string& why) {
    return {Outcome::Refused, "is refused: " + why};
}

Failure unreadable(const std::string& why) {
    return {Outcome::Unreadable, "cannot be read (" + why + ")"};
}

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

// Why the folder `name` may let someone else change what lies below it; nothing when it may
// not. A folder others may write is accepted only with the sticky bit: there only an entry's
// owner and the folder's owner may rename or remove it, and the next entry must be a trusted
// owner's too.
std::optional<Failure> folderProblem(const struct stat& info, const std::string& name) {
    if (!S_ISDIR(info.st_mode)) return unreadable(name + " is not a folder");
    if (!trustedOwner(info.st_uid)) {
        return refusal("the folder " + name + " above it is owned by user " +
                       std::to_string(info.st_uid) + ", not by root");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX)) {
        return refusal("the folder " + name + " above it is writable by group or others");
    }
    return std::nullopt;
}

// Why the file itself may be changed by someone else; nothing when it may not.
std::optional<Failure> fileOwnerProblem(const struct stat& info, const std::string& modes) {
    if (!trustedOwner(info.st_uid)) {
        return refusal("it is owned by user " + std::to_string(info.st_uid) + ", not by root");
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        return refusal("it is writable by group or others (it must be " + modes + ")");
    }
    return std::nullopt;
}

// Opens the file for reading by walking from "/" one name at a time without following any
// link, checking each folder on the way; -1 with `problem` set when it cannot be trusted or
// read. O_NONBLOCK: a FIFO planted at the path must not hang the reader.
int openTrusted(const std::string& path, std::optional<Failure>& problem) {
    std::vector<std::string> names;
    if (!splitPath(path, names)) {
        problem = unreadable("it names no file");
        return -1;
    }
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string walked;
    for (size_t i = 0; folder >= 0 && i < names.size(); ++i) {
        struct stat info {};
        if (fstat(folder, &info) != 0) {
            problem = unreadable(strerror(errno));
        } else {
            problem = folderProblem(info, walked.empty() ? "/" : walked);
        }
        walked += "/" + names[i];
        const bool last = i + 1 == names.size();
        const int flags = last ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH;
        const int next =
            problem ? -1 : ::openat(folder, names[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        const int openError = errno;
        ::close(folder);
        folder = next;
        if (problem) return -1;
        if (next >= 0 && !last && fstat(next, &info) == 0 && S_ISLNK(info.st_mode)) {
            problem = refusal("it is reached through the symbolic link " + walked);
        } else if (next < 0 && openError == ELOOP) {
            problem = refusal("it is a symbolic link");
        } else if (next < 0) {
            problem = unreadable(strerror(openError));
        }
        if (problem) {
            if (next >= 0) ::close(next);
            return -1;
        }
    }
    if (folder < 0 && !problem) problem = unreadable("the root folder");
    return folder;
}

// Reads the opened file whole into `contents` once it is known to be a trusted regular file of
// at most maxSize bytes; what stopped it otherwise.
std::optional<Failure> readOpened(int fd, off_t maxSize, const std::string& modes,
                                  std::string& contents) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return Failure{Outcome::Unreadable, "is not a regular file"};
    }
    if (std::optional<Failure> problem = fileOwnerProblem(info, modes)) return problem;
    const Failure tooLarge{Outcome::Unreadable, "is too large"};
    if (info.st_size > maxSize) return tooLarge;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        contents.append(buffer, static_cast<size_t>(got));
        if (contents.size() > static_cast<size_t>(maxSize)) break;
    }
    const int readError = errno;
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (got < 0) return unreadable(strerror(readError));
    if (contents.size() > static_cast<size_t>(maxSize)) return tooLarge;
    return std::nullopt;
}

}  // namespace

TrustedFile TrustedFile::read(const std::string& path, off_t maxSize, const std::string& modes) {
    TrustedFile file;
    std::optional<Failure> failure;
    const int fd = openTrusted(path, failure);
    if (fd >= 0) {
        failure = readOpened(fd, maxSize, modes, file.contents_);
        ::close(fd);
    }
    if (failure) {
        file.outcome_ = failure->outcome;
        file.problem_ = std::move(failure->text);
        OPENSSL_cleanse(file.contents_.data(), file.contents_.size());
        file.contents_.clear();
    }
    return file;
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

}  // namespace tavi
