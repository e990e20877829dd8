/*
 * Decrypts a chosen source into an output folder, working relative to open folder descriptors
 * through openat and fstatat. decrypt either sends a folder down the recursive pair decryptFolder
 * and decryptEntry, or sends a single path straight to decryptFile. Each regular file is created
 * exclusively in the output folder, then filled chunk by chunk by decryptContents through
 * encrypter_. The output file is removed if the run is cancelled or throws. sizeOfSource applies
 * the same entry classification, kindOf, ahead of time, so the observer's bytesRead calls add up
 * to the total it reports.
 */
#include "decrypt/FolderDecrypter.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "foundation/PathPrefix.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// O_NOFOLLOW makes opening a link to a folder fail, and O_DIRECTORY makes opening anything but a
// folder fail. A link swapped in after kindOf therefore cannot lead the walk out of the source.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Not blocking: a FIFO put in place of a checked file must not stall the open.
constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr char kDesktopStoreName[] = ".DS_Store";

// Closes a descriptor when the scope ends.
class ScopedFd {
  public:
    // Takes ownership of the result of open directly. A negative descriptor from a failed open is
    // held but never closed, so the result can be wrapped before it is checked.
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// [[noreturn]] tells the compiler that control never continues past a raise call.
[[noreturn]] void raise(const char* name, const std::string& reason) {
    throw QVRException(name, reason);
}

std::string joined(const std::string& folder, const std::string& name) {
    // Avoids a doubled slash: "/a/" and "/a" both join with "x" to give "/a/x".
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// The last name of a path ("/a/b/" → "b").
std::string lastComponent(const std::string& path) {
    std::vector<std::string> components = componentsOfPath(path);
    return components.empty() ? "" : components.back();
}

// " 01", " 02", ... " 100": at least two digits, never through the locale.
std::string numberSuffix(int number) {
    std::string digits = std::to_string(number);
    // For 7, digits is "7", which is shorter than 2, so one '0' is added, giving " 07". For 12 it
    // gives " 12", and for 100 it gives " 100".
    return " " + std::string(digits.size() < 2 ? 1 : 0, '0') + digits;
}

enum class EntryKind { Folder, File, Other };

// A folder is taken only as itself, a regular file also through a link; info describes what is
// read.
EntryKind kindOf(int folderFd, const char* name, struct stat& info) {
    // The first fstatat does not follow links, so the entry itself is classified. An entry that
    // cannot be examined, such as one removed since the listing, counts as Other and is skipped.
    if (fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Other;
    if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
    // A link is followed only at this step. info then describes its target, so a link to a folder
    // ends as Other and a broken link also ends as Other.
    if (S_ISLNK(info.st_mode) && fstatat(folderFd, name, &info, 0) != 0) return EntryKind::Other;
    return S_ISREG(info.st_mode) ? EntryKind::File : EntryKind::Other;
}

// The names in a folder, in the order of the listing; the descriptor stays open.
std::optional<std::vector<std::string>> namesIn(int folderFd) {
    // The listing runs on a duplicate, because closedir closes the descriptor it was given while
    // the caller keeps using folderFd. If dup fails, fdopendir fails too and the result is
    // nullopt.
    DIR* folder = fdopendir(dup(folderFd));
    if (!folder) return std::nullopt;
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(folder)) {
        // "." and ".." are dropped; recursing into them would revisit the folder itself or its
        // parent.
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(folder);
    return names;
}

// Reads until count bytes or the end of the file; -1 on a read error.
ssize_t readFully(int fd, uint8_t* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = read(fd, buffer + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        // End of file before count bytes returns the shorter count, which the caller treats as a
        // truncated file.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool writeFully(int fd, const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, which keeps the loop from spinning forever.
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

FolderDecrypter::FolderDecrypter(const Bytes& key, Observer& observer,
                                 const std::atomic<bool>& cancelled)
    : encrypter_(key), observer_(observer), cancelled_(cancelled) {}

std::string FolderDecrypter::makeOutputFolder(const std::string& destination) {
    for (int number = 0;; ++number) {
        std::string path = joined(destination, std::string(kOutputFolderName) +
                                                   (number ? numberSuffix(number) : ""));
        // mkdir claims a name in one step, and EEXIST moves on to the next number. With "Decrypted
        // Files" and "Decrypted Files 01" present, the loop returns ".../Decrypted Files 02". Any
        // other error raises.
        if (mkdir(path.c_str(), 0777) == 0) return path;
        if (errno != EEXIST) raise(kDecryptAppError, "Cannot create destination directory: " + path);
    }
}

uint64_t FolderDecrypter::sizeOfSource(const std::string& source) const {
    struct stat info {};
    // stat follows a link to the source itself, just as decrypt does, so both see the same kind of
    // object.
    if (stat(source.c_str(), &info) != 0) return 0;
    if (S_ISREG(info.st_mode)) return static_cast<uint64_t>(info.st_size);
    if (!S_ISDIR(info.st_mode)) return 0;
    ScopedFd folder(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() < 0 ? 0 : sizeOfFolder(folder.get());
}

uint64_t FolderDecrypter::sizeOfFolder(int folderFd) const {
    uint64_t total = 0;
    // A folder that cannot be listed counts as empty.
    for (const std::string& name : namesIn(folderFd).value_or(std::vector<std::string>())) {
        if (cancelled_) break;
        struct stat info {};
        EntryKind kind = kindOf(folderFd, name.c_str(), info);
        if (kind == EntryKind::File) {
            total += static_cast<uint64_t>(info.st_size);
        } else if (kind == EntryKind::Folder) {
            // A folder that fails to open, including a link swapped in since kindOf, adds 0.
            ScopedFd child(openat(folderFd, name.c_str(), kFolderFlags));
            if (child.get() >= 0) total += sizeOfFolder(child.get());
        }
    }
    return total;
}

bool FolderDecrypter::decrypt(const std::string& source, const std::string& outputFolder) {
    // The output folder is opened once, and every created entry is made relative to this
    // descriptor.
    ScopedFd output(open(outputFolder.c_str(), kFolderFlags));
    if (output.get() < 0) raise(kDecryptAppError, "Cannot open " + outputFolder + " for writing");
    struct stat info {};
    // The source itself was chosen by the user, so a link to it is followed.
    if (stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        ScopedFd folder(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) raise(kDecryptAppError, "Cannot open " + source + " for reading");
        return decryptFolder(folder.get(), source, output.get(), outputFolder);
    }
    // Anything that is not a folder, including a path stat could not read, goes to decryptFile
    // with the whole path and AT_FDCWD. There the open or type check raises if needed. "/x/a.jpg"
    // is written to outputFolder/a.jpg.
    std::string name = lastComponent(source);
    return decryptFile(AT_FDCWD, source, source, output.get(), name, joined(outputFolder, name));
}

bool FolderDecrypter::decryptFolder(int sourceFd, const std::string& sourcePath, int outputFd,
                                    const std::string& outputPath) {
    std::optional<std::vector<std::string>> names = namesIn(sourceFd);
    if (!names) raise(kDecryptAppError, "Cannot open " + sourcePath + " for reading");
    for (const std::string& name : *names) {
        // The cancel flag is checked before each entry. A false result from any level stops the
        // whole walk and is passed up unchanged.
        if (cancelled_) return false;
        if (!decryptEntry(sourceFd, name, joined(sourcePath, name), outputFd,
                          joined(outputPath, name))) {
            return false;
        }
    }
    return true;
}

bool FolderDecrypter::decryptEntry(int sourceFd, const std::string& name,
                                   const std::string& sourcePath, int outputFd,
                                   const std::string& outputPath) {
    struct stat info {};
    switch (kindOf(sourceFd, name.c_str(), info)) {
        case EntryKind::File:
            return decryptFile(sourceFd, name, sourcePath, outputFd, name, outputPath);
        case EntryKind::Other:
            // Links to folders and special files are logged and skipped. Returning true lets the
            // walk continue.
            QVRLog("Skipping %s: not a regular file or folder", QVRLogName(sourcePath).c_str());
            return true;
        case EntryKind::Folder:
            break;
    }
    ScopedFd child(openat(sourceFd, name.c_str(), kFolderFlags));
    if (child.get() < 0) raise(kDecryptAppError, "Cannot open " + sourcePath + " for reading");
    // Each level of recursion keeps two descriptors open, the source folder and its output, so the
    // number of open descriptors grows with folder depth.
    ScopedFd childOutput(openOutputFolder(outputFd, name, sourcePath, outputPath));
    return decryptFolder(child.get(), sourcePath, childOutput.get(), outputPath);
}

int FolderDecrypter::openOutputFolder(int outputFd, const std::string& name,
                                      const std::string& sourcePath,
                                      const std::string& outputPath) {
    struct stat info {};
    // Checks the output entry without following links. A missing entry is created. An existing
    // folder is reused and filled in, while a file or a link there raises.
    if (fstatat(outputFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        QVRLog("Creating %s", QVRLogName(outputPath).c_str());
        if (mkdirat(outputFd, name.c_str(), 0777) != 0) {
            raise(kDecryptAppError, "Cannot create folder at path: " + outputPath);
        }
    } else if (!S_ISDIR(info.st_mode)) {
        raise(kDecryptAppError, "Cannot decrypt " + sourcePath +
                                    " - file exists where I need to create a folder: " +
                                    outputPath + ".");
    }
    int fd = openat(outputFd, name.c_str(), kFolderFlags);
    if (fd < 0) raise(kDecryptAppError, "Cannot open " + outputPath + " for writing");
    return fd;
}

bool FolderDecrypter::decryptFile(int sourceFolderFd, const std::string& name,
                                  const std::string& sourcePath, int outputFd,
                                  const std::string& outputName, const std::string& outputPath) {
    QVRLog("Decrypting %s to %s", QVRLogName(sourcePath).c_str(), QVRLogName(outputPath).c_str());
    // The observer hears of the file before it is opened, so it is told even when the open then
    // raises.
    observer_.decryptingFile(outputPath);
    // The type is checked with fstat on the opened descriptor, not on the earlier fstatat. What
    // gets read is therefore what was checked.
    ScopedFd in(openat(sourceFolderFd, name.c_str(), kFileFlags));
    struct stat info {};
    if (in.get() < 0 || fstat(in.get(), &info) != 0) {
        raise(kDecryptAppError, "Cannot open " + sourcePath + " for reading");
    }
    if (!S_ISREG(info.st_mode)) raise(kDecryptAppError, sourcePath + " is not a regular file");
    // O_EXCL refuses to overwrite an existing entry, and O_NOFOLLOW refuses a link at that name.
    // The file mode is 0666 reduced by the umask.
    ScopedFd out(openat(outputFd, outputName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) raise(kDecryptAppError, "Cannot create file at path: " + outputPath);
    // A cancelled or failed file is never left half written (nor empty, as if it had been).
    bool completed = false;
    try {
        completed = decryptContents(in.get(), info, sourcePath, out.get(), outputPath, outputName);
    } catch (...) {
        unlinkat(outputFd, outputName.c_str(), 0);
        throw;
    }
    if (!completed) unlinkat(outputFd, outputName.c_str(), 0);
    return completed;
}

bool FolderDecrypter::decryptContents(int in, const struct stat& info,
                                      const std::string& sourcePath, int out,
                                      const std::string& outputPath, const std::string& name) {
    // The size comes from fstat on the open file, and reading stops there even if the file grows
    // meanwhile.
    uint64_t remaining = static_cast<uint64_t>(info.st_size);
    Bytes chunk(kChunkSize);
    // At least one chunk, so an empty file meets the padding check and fails as any other
    // data that is not encrypted.
    for (bool last = false; !last;) {
        // A 10000-byte file is read as 4096, 4096 and 1808 bytes, and last becomes true on the
        // third chunk. An empty file makes a single pass with wanted 0 and last true.
        size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkSize));
        chunk.resize(wanted);
        ssize_t got = readFully(in, chunk.data(), wanted);
        if (got < 0) raise(kDecryptAppError, "Cannot read " + sourcePath + ": " + strerror(errno));
        // A file that shrank since fstat comes up short; this raises DecryptError.
        if (static_cast<size_t>(got) < wanted) raise(kDecryptError, "Error decrypting " + sourcePath);
        remaining -= wanted;
        // Bytes are reported as read before decrypting, matching what sizeOfSource counted.
        observer_.bytesRead(wanted);
        if (cancelled_) return false;
        last = remaining == 0;
        std::optional<Bytes> plain;
        try {
            plain = encrypter_.encryptData(chunk, last, true);
        } catch (const QVRException&) {
            // Only an entry named exactly ".DS_Store" is excused. Its unread bytes are still
            // reported so progress reaches the total. Returning true makes decryptFile keep the
            // output with whatever was written before the failing chunk.
            if (name != kDesktopStoreName) throw;
            QVRLog("Ignoring error decrypting .DS_Store file");
            observer_.bytesRead(remaining);
            return true;
        }
        // A nullopt result writes nothing.
        if (!writeFully(out, plain.value_or(Bytes()))) {
            raise(kDecryptAppError, "Cannot write to " + outputPath + ": " + strerror(errno));
        }
    }
    return true;
}

}  // namespace tavi
