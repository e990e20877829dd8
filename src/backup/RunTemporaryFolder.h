#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tavi {

// The private folder of one backup run inside the configured temporary
// folder (temporaryDirectory()): made by mkdtemp, so it is new, owned by the
// service and closed to everyone else (0700). Every temporary file of the run
// lives in it: fragment files and their base names, copies of link targets,
// the category map. Files are created through the folder's descriptor, never
// replacing an entry and never through a symbolic link. Removing the folder
// removes exactly what the run made, and nothing else of a folder that other
// programs share.
//
// Threading: the backup thread makes and removes it; the prepare thread
// creates names in it meanwhile (reserveName is safe from any thread).
class RunTemporaryFolder {
  public:
    // nullptr (logged) when the folder cannot be made or is not private. `record` hears the
    // folder's path before the folder exists (see removeLeftover).
    static std::unique_ptr<RunTemporaryFolder> make(
        const std::function<void(const std::string&)>& record = {});
    // Removes the folder that make() answered to an earlier run which never got to its
    // clean-up (the process died): only a folder named as make() names them, directly in the
    // temporary folder now configured, still private to this user and not a symbolic link.
    // Anything else at `path` is left alone (logged); a folder that is gone is no failure.
    static void removeLeftover(const std::string& path);
    // Removes the folder if remove() has not.
    ~RunTemporaryFolder();
    RunTemporaryFolder(const RunTemporaryFolder&) = delete;
    RunTemporaryFolder& operator=(const RunTemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

    // Reserves "<prefix><n>" by creating it empty (0600) and answers its full
    // path; names already taken are skipped. "" (logged) on failure.
    std::string reserveName(const std::string& prefix);
    // Creates `name` (one path component) anew, after removing what stood
    // there, and opens it for writing. The descriptor, or -1 with errno set.
    int createFile(const std::string& name, mode_t mode);

    // Deletes one file of the folder, given by its full path; a file that is
    // already gone counts as deleted. False (logged) for any other failure or
    // a path outside the folder.
    bool removeFile(const std::string& path);

    // Deletes everything inside and the folder itself. False (logged) when
    // something could not be deleted. Later calls do nothing.
    bool remove();

  private:
    RunTemporaryFolder(std::string path, int fd);

    std::string path_;
    int fd_;
    std::atomic<unsigned> counter_{0};
};

}  // namespace tavi
