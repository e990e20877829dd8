/*
 * Runs sqlite3 on the database with ".dump" and accepts its output only when the exit status is
 * zero and the text ends in "COMMIT;\n". It then writes that text to a new temporary dot-file
 * beside the target, flushes it and renames it over the target. Descriptor closes both descriptors
 * on every path, and any failure after the temporary exists unlinks it before the exception goes
 * on.
 */
#include "config/StateDumpWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "foundation/QVRException.h"
#include "runtime/ProcessRunner.h"

namespace tavi {

namespace {

[[noreturn]] void fail(const std::string& reason) {
    throw QVRException("DumpError", reason);
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Closes the descriptor when it goes.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A leading dot, the dump's name, a dot, then eight characters from the 36 letters and digits (the
// array size minus its terminating NUL), as in ".state.dump.k3x9a0qz".
std::string temporaryName(const std::string& dumpName) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string name = "." + dumpName + ".";
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    return name;
}

// Loops over partial writes; an interrupted call is retried, while an error or a zero-byte write
// raises instead of looping forever.
void writeAll(int fd, const std::string& text) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(systemError("Could not write the dump"));
        written += static_cast<size_t>(n);
    }
}

}  // namespace

std::string StateDumpWriter::dumpText(const std::string& databasePath) const {
    const ProcessResult result = ProcessRunner::run(sqlite3Path_, {databasePath, ".dump"});
    if (result.exitStatus != 0) {
        fail(sqlite3Path_ + " ended with status " + std::to_string(result.exitStatus) + ": " +
             result.errorOutput);
    }
    // A database that cannot be read whole is dumped as far as it goes and rolled back.
    static constexpr char kEnd[] = "COMMIT;\n";
    // The length test comes first so that size minus 8 cannot wrap below zero on short output.
    if (result.output.size() < sizeof kEnd - 1 ||
        result.output.compare(result.output.size() - (sizeof kEnd - 1), std::string::npos,
                              kEnd) != 0) {
        fail("The dump of " + databasePath + " is incomplete");
    }
    return result.output;
}

void StateDumpWriter::writeDump(const std::string& databasePath,
                                const std::string& dumpPath) const {
    const std::string text = dumpText(databasePath);
    const size_t slash = dumpPath.rfind('/');
    // "/var/lib/tavi/state.dump" gives the folder "/var/lib/tavi" and the name "state.dump"; a
    // path with no slash, or one ending in a slash, is refused, and a slash at position 0 gives
    // the folder "/".
    if (slash == std::string::npos || slash + 1 == dumpPath.size()) fail("Bad dump path " + dumpPath);
    const std::string folder = slash == 0 ? "/" : dumpPath.substr(0, slash);
    const std::string name = dumpPath.substr(slash + 1);

    Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (directory.fd < 0) fail(systemError("Could not open " + folder));
    const std::string temporary = temporaryName(name);
    // Created relative to the folder's descriptor with O_EXCL, so the file and the later rename
    // use the same opened folder, and an existing file of that name makes the call fail.
    Descriptor file{::openat(directory.fd, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode)};
    if (file.fd < 0) fail(systemError("Could not create a file in " + folder));
    try {
        // The umask must not narrow the mode the other users of the folder rely on.
        if (::fchmod(file.fd, kFileMode) != 0) fail(systemError("Could not set the dump's mode"));
        writeAll(file.fd, text);
        // The contents reach disk before the rename replaces the old dump.
        if (::fsync(file.fd) != 0) fail(systemError("Could not flush the dump"));
        if (::renameat(directory.fd, temporary.c_str(), directory.fd, name.c_str()) != 0) {
            fail(systemError("Could not replace " + dumpPath));
        }
    } catch (...) {
        ::unlinkat(directory.fd, temporary.c_str(), 0);
        throw;
    }
}

}  // namespace tavi
