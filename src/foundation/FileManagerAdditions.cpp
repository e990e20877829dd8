/*
 * Gives the program scratch-file names, private run folders, folder creation, volume and folder
 * sizes, and disk-image mounting through udisksctl. Two settings, the chosen temporary folder and
 * the DiskImageTools paths, sit behind one mutex, and readers take copies of them under it.
 * Temporary names come from one process-wide counter, and each name is reserved by creating it
 * with O_EXCL before it is returned. Mounting attaches an image to a loop device and then mounts
 * that device; unmounting finds the device again through the mount table and undoes both steps.
 */
#include "foundation/FileManagerAdditions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "runtime/ProcessRunner.h"

namespace tavi {

namespace {

namespace fs = std::filesystem;

// Shared by every format and never reset, so names stay unique in the process.
std::atomic<int> nameCounter{0};

// Guards chosenTemporaryFolder and diskImageTools; neither is read or written without it.
std::mutex settingsMutex;
std::optional<std::string> chosenTemporaryFolder;
DiskImageTools diskImageTools;

bool isFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// TMPDIR counts only when it is absolute; an unset or relative value falls back to "/tmp".
std::string systemTemporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
}

// The format with its integer placeholder replaced by `number` (no locale).
std::optional<std::string> fillPlaceholder(const std::string& format, int number) {
    // "%i" is looked for before "%d", and only that first placeholder is replaced: "qvr_%i" with 7
    // gives "qvr_7".
    size_t at = format.find("%i");
    if (at == std::string::npos) {
        at = format.find("%d");
    }
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return format.substr(0, at) + std::to_string(number) + format.substr(at + 2);
}

// mkdir, then the exact mode through a descriptor of the new folder (the
// umask must not narrow it, and a swapped-in link must not be followed).
bool makeFolder(const std::string& path, mode_t mode) {
    // Creating at 0700 keeps the folder owner-only until fchmod sets the wanted mode; if open or
    // fchmod fails, the folder stays and false is returned.
    if (mkdir(path.c_str(), 0700) != 0) {
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

// Takes ownership of folderFd: fdopendir adopts it and closedir closes it, and it is closed
// directly when fdopendir fails.
uint64_t sizeOfFilesAt(int folderFd, bool recursive) {
    DIR* folder = fdopendir(folderFd);
    if (!folder) {
        close(folderFd);
        return 0;
    }
    uint64_t total = 0;
    while (struct dirent* entry = readdir(folder)) {
        std::string name = entry->d_name;
        struct stat info {};
        // Not following links, a symbolic link adds its own size and is never entered; entries
        // that vanish between readdir and fstatat are skipped.
        if (name == "." || name == ".." ||
            fstatat(dirfd(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            total += static_cast<uint64_t>(info.st_size);
        } else if (recursive) {
            // Opening relative to the parent's descriptor with O_NOFOLLOW keeps the descent inside
            // this tree; a subfolder that cannot be opened adds nothing.
            int child = openat(dirfd(folder), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                total += sizeOfFilesAt(child, true);
            }
        }
    }
    closedir(folder);
    return total;
}

DiskImageTools currentDiskImageTools() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // A copy, so a caller keeps one consistent pair of paths even if setDiskImageTools runs
    // meanwhile.
    return diskImageTools;
}

// Runs udisksctl; std::nullopt when it cannot run or exits with a failure.
std::optional<std::string> runUdisksctl(const std::vector<std::string>& args) {
    try {
        ProcessResult result = ProcessRunner::run(currentDiskImageTools().udisksctl, args);
        if (result.exitStatus != 0) {
            return std::nullopt;
        }
        return result.output;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// "Mapped file IMAGE as /dev/loopN." → "/dev/loopN".
std::string loopDeviceFromOutput(const std::string& output) {
    for (const std::string& line : linesOf(output)) {
        // The last " as /dev/" is taken, and at + 4 skips " as ": "Mapped file x.img as
        // /dev/loop3." gives "/dev/loop3".
        size_t at = line.rfind(" as /dev/");
        if (line.rfind("Mapped file ", 0) != 0 || at == std::string::npos) {
            continue;
        }
        std::string device = line.substr(at + 4);
        if (device.back() == '.') {
            device.pop_back();
        }
        if (device.find(' ') == std::string::npos) {
            return device;
        }
    }
    return "";
}

// "Mounted DEVICE at /path" (older versions end the sentence with ".") → "/path".
std::string mountPointFromOutput(const std::string& output) {
    for (const std::string& line : linesOf(output)) {
        size_t at = line.find(" at /");
        if (line.rfind("Mounted /dev/", 0) != 0 || at == std::string::npos) {
            continue;
        }
        std::string mountPoint = line.substr(at + 4);
        // The trailing dot is dropped only when the text with it is not a folder, so a mount point
        // really named with a final "." is kept.
        if (mountPoint.back() == '.' && !isFolder(mountPoint)) {
            mountPoint.pop_back();
        }
        return isFolder(mountPoint) ? mountPoint : "";
    }
    return "";
}

// The device mounted at `mountPoint` (the last, i.e. topmost, mount wins).
std::string deviceMountedAt(const std::string& mountPoint, const std::string& mountTable) {
    std::ifstream table(mountTable);
    std::string device;
    // Each matching line overwrites device, so with two mounts stacked at one point the later,
    // topmost one is chosen; an unreadable table gives "".
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string source;
        std::string target;
        if (fields >> source >> target && unescapeMountField(target) == mountPoint) {
            device = unescapeMountField(source);
        }
    }
    return device;
}

// "/dev/loop3p1" and "/dev/loop3" → "/dev/loop3"; "" for other devices.
std::string loopDeviceOf(const std::string& device) {
    const std::string prefix = "/dev/loop";
    if (device.rfind(prefix, 0) != 0) {
        return "";
    }
    size_t end = prefix.size();
    // Only the digits right after "/dev/loop" count: "/dev/loop3p1" stops at "p", while
    // "/dev/loop" with no digit gives "".
    while (end < device.size() && std::isdigit(static_cast<unsigned char>(device[end]))) {
        ++end;
    }
    return end > prefix.size() ? device.substr(0, end) : "";
}

}  // namespace

std::string unescapeMountField(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three octal digits become one byte: "\040" is 0*64 + 4*8 + 0 = 32, a space. A backslash
        // without three digits after it is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(field[i + 3]))) {
            text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0'));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::string nameForTempFileWithFormat(const std::string& format) {
    return nameForTempFileWithFormat(format, temporaryDirectory());
}

std::string nameForTempFileWithFormat(const std::string& format, const std::string& folder) {
    // Filling with 0 here only tests whether the format has a placeholder at all.
    if (folder.empty() || !fillPlaceholder(format, 0)) {
        return "";
    }
    for (;;) {
        // Each try takes a fresh counter value, so a taken name is passed over by moving to the
        // next number; the loop ends only on success or an error other than EEXIST.
        std::string path = joinPath(folder, *fillPlaceholder(format, nameCounter.fetch_add(1)));
        // O_EXCL with O_NOFOLLOW: any existing entry, a planted link included,
        // fails with EEXIST and is skipped.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno != EEXIST) {
            return path;  // the name is free but could not be reserved; not reported
        }
    }
}

void setTemporaryDirectory(const std::optional<std::string>& path) {
    // Checked before taking the lock; std::nullopt passes every test and resets to the system
    // folder.
    if (path && (path->empty() || (*path)[0] != '/' || !isFolder(*path))) {
        return;
    }
    std::lock_guard<std::mutex> lock(settingsMutex);
    chosenTemporaryFolder = path;
}

std::string temporaryDirectory() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return chosenTemporaryFolder ? *chosenTemporaryFolder : systemTemporaryDirectory();
}

// As mkdtemp("qvr_run_XXXXXX"), with the name known before the folder exists.
std::string makePrivateTemporaryFolder(
    const std::function<void(const std::string&)>& beforeCreating) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int kAttempts = 100;
    std::random_device random;
    // Each attempt draws six of 62 characters anew; after 100 names that already exist the call
    // gives up with "", and any other mkdir error ends it at once.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string name = "qvr_run_";
        for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
        const std::string path = joinPath(temporaryDirectory(), name);
        // The callback runs before mkdir, so a caller recording the path knows of the folder
        // before it exists; it also hears names that turn out to be taken.
        if (beforeCreating) beforeCreating(path);
        // Fails on any existing entry, a planted link included.
        if (mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return "";
    }
    return "";
}

bool createDirectoryAtPath(const std::string& path, mode_t mode, bool recursive) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    if (!recursive) {
        return makeFolder(path, mode);
    }
    // Each pass climbs to the topmost missing folder and makes it, then starts again: for /a/b/c
    // with only /a present, the first pass makes /a/b and the second /a/b/c, both with `mode`.
    fs::path target = fs::path(path).lexically_normal();
    while (!isFolder(target.string())) {
        fs::path missing = target;
        while (!isFolder(missing.parent_path().string())) {
            if (missing.parent_path() == missing) {
                return false;
            }
            missing = missing.parent_path();
        }
        // A folder made meanwhile by someone else is as good as our own.
        if (!makeFolder(missing.string(), mode) && !isFolder(missing.string())) {
            return false;
        }
    }
    return true;
}

std::optional<FileSystemAttributes> fileSystemAttributesAtExistingParentOfPath(
    const std::string& path) {
    // Walks up one parent at a time until statvfs succeeds; a relative path stops once its parent
    // becomes empty.
    for (fs::path candidate = path;; candidate = candidate.parent_path()) {
        struct statvfs volume {};
        if (statvfs(candidate.c_str(), &volume) == 0) {
            // Both are in fragment-size units: 1000 blocks with f_frsize 4096 give 4096000 bytes.
            // f_bavail leaves out blocks reserved for root.
            return FileSystemAttributes{static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize,
                                        static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize};
        }
        if (candidate.parent_path() == candidate || candidate.empty()) {
            return std::nullopt;
        }
    }
}

uint64_t sizeOfFilesInDirectory(const std::string& folder, bool recursive) {
    // The top folder is opened without O_NOFOLLOW, so a link given as `folder` is followed; only
    // the descent below refuses links. A folder that cannot be opened gives 0.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : sizeOfFilesAt(fd, recursive);
}

std::string mountDiskImage(const std::string& imagePath) {
    // Read-only: decrypting must never change the image.
    std::optional<std::string> attached = runUdisksctl({"loop-setup", "-r", "-f", imagePath});
    std::string device = attached ? loopDeviceFromOutput(*attached) : "";
    if (device.empty()) {
        return "";
    }
    std::optional<std::string> mounted = runUdisksctl({"mount", "-b", device});
    std::string mountPoint = mounted ? mountPointFromOutput(*mounted) : "";
    if (mountPoint.empty()) {
        // Detaches the loop device when mounting fails; the outcome of this detach is not checked.
        runUdisksctl({"loop-delete", "-b", device});
    }
    return mountPoint;
}

void unmountDiskImageAtPath(const std::string& mountPoint) {
    std::string device = deviceMountedAt(mountPoint, currentDiskImageTools().mountTable);
    if (device.empty()) {
        return;
    }
    // After unmounting, the whole loop device is detached, which for /dev/loop3p1 is /dev/loop3; a
    // device that is not a loop device is only unmounted.
    runUdisksctl({"unmount", "-b", device});
    std::string loopDevice = loopDeviceOf(device);
    if (!loopDevice.empty()) {
        runUdisksctl({"loop-delete", "-b", loopDevice});
    }
}

void setDiskImageTools(const DiskImageTools& tools) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    diskImageTools = tools;
}

}  // namespace tavi
