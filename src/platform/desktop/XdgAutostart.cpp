/*
 * Reads, writes and removes one XDG autostart desktop entry. add composes the entry with Name,
 * TryExec and Exec escaped for the desktop-entry format. It writes the text to a temporary file
 * and renames it over the entry. readExec and startsProgram both go through readEntry, which
 * treats Hidden=true as no entry, and look up values with valueOf.
 */
#include "platform/desktop/XdgAutostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavi {

namespace {

// Values of a desktop entry are one line each.
std::string oneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// The path as a quoted Exec argument: inside the quotes backslash, double quote, back quote and
// dollar are escaped, and "%" (a field code) is doubled.
std::string quotedExec(const std::string& path) {
    std::string quoted = "\"";
    // Worked: /opt/a b/100%$x becomes "/opt/a b/100%%\$x", quotes included.
    for (char c : oneLine(path)) {
        if (c == '\\' || c == '"' || c == '`' || c == '$') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    return quoted + "\"";
}

// The path as a TryExec value, a plain string: a backslash is escaped.
std::string tryExec(const std::string& path) {
    std::string value;
    for (char c : oneLine(path)) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

// Returns the rest of the first line that starts with key=. Spaces are not trimmed and groups are
// ignored. A missing key gives "", so Hidden counts as not true and Exec as empty.
std::string valueOf(const std::string& contents, const std::string& key) {
    std::istringstream in(contents);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
        // spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string entryName) : entryName_(std::move(entryName)) {}

std::string XdgAutostart::autostartFolder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the base-directory specification requires. Without
    // HOME the folder becomes /.config/autostart.
    if (config && config[0] == '/') return std::string(config) + "/autostart";
    const char* home = getenv("HOME");
    return std::string(home ? home : "") + "/.config/autostart";
}

std::string XdgAutostart::entryPath() const {
    return autostartFolder() + "/" + entryName_ + ".desktop";
}

int XdgAutostart::readEntry(std::string& contents) const {
    std::ifstream in(entryPath());
    // The errno of the failed open is passed on; EIO is used when the stream left errno at 0.
    if (!in) return errno != 0 ? errno : EIO;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return EIO;
    // A hidden entry answers ENOENT and leaves contents untouched.
    if (valueOf(text.str(), "Hidden") == "true") return ENOENT;
    contents = text.str();
    return 0;
}

int XdgAutostart::readExec(std::string& exec) const {
    std::string contents;
    int status = readEntry(contents);
    if (status == 0) exec = valueOf(contents, "Exec");
    return status;
}

// An entry without TryExec, as earlier versions wrote it, counts as another, so it is written
// again with one.
bool XdgAutostart::startsProgram(const std::string& programPath) const {
    std::string contents;
    return readEntry(contents) == 0 && valueOf(contents, "Exec") == quotedExec(programPath) &&
           valueOf(contents, "TryExec") == tryExec(programPath);
}

bool XdgAutostart::add(const std::string& programPath, const std::string& displayName) {
    std::error_code error;
    // A failure to create the folder is not reported here; mkstemp below fails instead.
    std::filesystem::create_directories(autostartFolder(), error);
    std::string text = "[Desktop Entry]\nType=Application\nName=" + oneLine(displayName) +
                       "\nTryExec=" + tryExec(programPath) + "\nExec=" + quotedExec(programPath) +
                       "\nX-GNOME-Autostart-enabled=true\n";
    std::string temporary = entryPath() + ".XXXXXX";
    // mkstemp fills in the six X in place and creates the file with mode 0600, hence the fchmod to
    // 0644 before the rename publishes it.
    int fd = mkstemp(temporary.data());
    if (fd < 0) return false;
    bool written = writeAll(fd, text) && fchmod(fd, 0644) == 0;
    // close runs even after a failed write, and its own failure also counts.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), entryPath().c_str()) != 0) {
        // unlink may change errno, so the errno of the failed step is restored for the caller.
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return false;
    }
    return true;
}

bool XdgAutostart::remove() {
    // An entry that is already absent counts as removed.
    return ::unlink(entryPath().c_str()) == 0 || errno == ENOENT;
}

}  // namespace tavi
