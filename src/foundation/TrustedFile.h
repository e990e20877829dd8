#pragma once

#include <sys/types.h>

#include <string>

namespace tavi {

// A file read only when nobody but root could have changed it or put it where it is (a program
// not run by root also trusts its own user's files, as they can harm nobody but that user). The
// file is opened by a walk from "/" one name at a time, never following a link, each folder
// checked on the descriptor the walk holds: owned by root and not writable by group or others,
// unless it has the sticky bit (as /tmp has), where only an entry's owner may rename or remove
// it. The file itself must be a regular file owned by root, not writable by group or others,
// and is read whole through the same descriptor, never opened by its path again.
class TrustedFile {
  public:
    // Whether the file was read, and why not: someone other than root (or this program's user)
    // could have changed it, or it could not be read.
    enum class Outcome { Read, Refused, Unreadable };

    // Reads the file at `path`; never raises. `modes` names the modes it may have, in the
    // refusal of a file that others may write ("0640 or 0600").
    static TrustedFile read(const std::string& path, off_t maxSize, const std::string& modes);
    // Identifies one version of what read() checks and reads: each name on the path (its
    // identity, owner and mode) and the file's contents. A folder's modification time is left
    // out, so that entries made or removed beside the file do not count as a change.
    static std::string signature(const std::string& path);

    TrustedFile(TrustedFile&& other) noexcept = default;
    // Wipes the contents: a deployment file holds keys.
    ~TrustedFile();

    Outcome outcome() const { return outcome_; }
    bool refused() const { return outcome_ == Outcome::Refused; }
    // "" when the file was read; otherwise why not, worded to follow the file's name: "is
    // refused: ..." when refused, else "cannot be read (...)", "is not a regular file" or "is
    // too large".
    const std::string& problem() const { return problem_; }
    const std::string& contents() const { return contents_; }

  private:
    TrustedFile() = default;

    Outcome outcome_ = Outcome::Read;
    std::string problem_;
    std::string contents_;
};

}  // namespace tavi
