#pragma once

#include <sys/types.h>

#include <deque>
#include <string>

namespace tavi {

// A folder of this program's user that nobody else can change, nor anything on the way to it,
// opened (O_PATH) by a walk from "/" one name at a time and checked on the descriptors the walk
// holds. Every folder on the way is root's or the user's and not writable by group or others
// unless sticky (as /tmp, where others cannot rename or remove what is not theirs); the folder
// itself is the user's and not writable by group or others at all.
//
// A symbolic link on the way is followed only when root or the user owns it: it lies in a
// folder already checked, so nobody else could have made or changed it. Its target is walked
// by the same rules from "/" or from the link's folder (".." is the parent the kernel answers,
// checked like any other folder); more than kMaxLinks links, a loop among them, is refused.
// Nobody else can then change where the path leads, and a later open by the path the walk
// arrived at, every link resolved, reaches the same folder.
class PrivateFolder {
  public:
    static constexpr int kMaxLinks = 40;

    explicit PrivateFolder(const std::string& path);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // The folder's descriptor; -1 when it was refused.
    int descriptor() const { return fd_; }
    // Where the walk arrived: the folder's path with no link on it (SQLite, for one, opens no
    // file whose path holds a link).
    std::string path() const { return shown_.empty() ? "/" : shown_; }
    // "" when the folder was opened; otherwise why not, beginning with the path concerned.
    const std::string& problem() const { return problem_; }

  private:
    bool checkFolder();
    void step();
    void followLink(int link, uid_t owner, const std::string& at);
    void enter(int next, const std::string& shown);

    int fd_ = -1;
    // Names still to walk from the folder held, and that folder's path: plain names of real
    // folders only, as links are replaced by their targets and ".." takes the last name off.
    std::deque<std::string> pending_;
    std::string shown_;
    int links_ = 0;
    std::string problem_;
};

}  // namespace tavi
