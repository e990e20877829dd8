#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fsevents/FileSystemEventRecord.h"

namespace tavi {

// The kernel's stream of file-system changes as packed event records (FileSystemEventRecord.h).
// Two backends: fanotify, which marks whole file systems and needs root, and recursive inotify
// for everyone else. Either reports lost events as a record of type 999: the reader then knows
// that something changed that it was not told about.
//
// The device reports changes at or below its roots and not at or below a skipped folder,
// judged on whole path components. A rename passes when either of its paths does.
//
// One thread uses a device: it waits with poll() on pollDescriptors(), then calls read() with
// what poll() answered, and again without it until read() answers 0. Nothing blocks for long;
// read() may wait a few milliseconds for the second half of a move.
class FileSystemEventDevice {
  public:
    struct Scope {
        std::vector<std::string> roots;
        std::vector<std::string> skipped;
    };
    enum class Backend { Automatic, Fanotify, Inotify };

    // Reading this much at a time always gets whole records; a bigger event is reported as
    // lost.
    static constexpr size_t kMaxRecordBytes = 65536;

    // Automatic: fanotify when the process runs as root and the kernel lets it mark file
    // systems, inotify otherwise. nullptr, with the errno value in `error`, when the backend
    // cannot start.
    static std::unique_ptr<FileSystemEventDevice> open(const Scope& scope, int* error,
                                                       Backend backend = Backend::Automatic);
    // Why open() failed with `error` when the backend it tried last was inotify (always so
    // with Automatic), in one line a reader can act on: which limit ran out and who may raise
    // it.
    static std::string inotifyFailure(int error);

    virtual ~FileSystemEventDevice();
    FileSystemEventDevice(const FileSystemEventDevice&) = delete;
    FileSystemEventDevice& operator=(const FileSystemEventDevice&) = delete;

    // "fanotify" or "inotify".
    virtual const char* name() const = 0;
    // What to wait on before read(): the kernel's event queue and, for fanotify, the mount
    // table (a change shows as POLLPRI, reported to one poll() only, so the result must reach
    // read()).
    virtual std::vector<pollfd> pollDescriptors() const = 0;
    // Watches what the new scope asks for from now on.
    virtual void setScope(const Scope& scope) = 0;
    // Whether the device marks whole file systems, so that a root costs no more than the marks
    // of the file systems it lies on (fanotify), rather than a watch for each of its folders.
    virtual bool marksFileSystems() const { return false; }
    // The mounts, by their ids in /proc/self/mountinfo, through which the device sees every
    // change of their file systems and names it by the path it has through that mount.
    virtual std::vector<int> mountsSeenWhole() const { return {}; }

    // Copies whole records into `buffer`, at most `capacity` bytes of them; 0 when nothing is
    // waiting. `ready` is what poll() answered for pollDescriptors(), if it was just called.
    size_t read(uint8_t* buffer, size_t capacity, const std::vector<pollfd>& ready = {});

  protected:
    FileSystemEventDevice() = default;

    // Takes note of what a wait reported.
    virtual void noteReady(const std::vector<pollfd>& ready);
    // Reads what the kernel has without waiting, emitting records.
    virtual void collect() = 0;
    void emit(const FileSystemEventRecord& record);
    // `about`: the folder whose events were lost, when only its events were; a reader whose
    // roots lie neither above nor below it lost nothing.
    void emitDropped(std::optional<std::string> about = std::nullopt);
    // A record for `path` (and `secondPath`, the new path of a rename) with the mode the item
    // has now, read without following a symbolic link; a deleted item, or one already gone,
    // is a folder or a regular file as `isDirectory` says.
    static FileSystemEventRecord changeRecord(int32_t type, std::string path, bool isDirectory,
                                              std::optional<std::string> secondPath = {});
    bool inScope(std::string_view path) const;
    bool isSkipped(std::string_view path) const;
    const Scope& scope() const { return scope_; }
    void replaceScope(const Scope& scope) { scope_ = scope; }

  private:
    Scope scope_;
    std::vector<uint8_t> pending_;
    size_t pendingStart_ = 0;
    std::deque<size_t> recordSizes_;
};

// `folder` + "/" + `name`, without doubling the slash of "/".
std::string pathInFolder(std::string_view folder, std::string_view name);

}  // namespace tavi
