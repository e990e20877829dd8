#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavi {

// The command-line client's arguments, checked before any bus is reached:
//
//   start | cancel | auth <username> <password|-> | rescan | tempdir <folder|default> | status
//
// A refusal is the one line to show on standard error.
class BackupCommandLine {
  public:
    // The longest account name taken: the longest address that mail can carry.
    static constexpr size_t kMaxUsernameBytes = 254;
    // The password argument that stands for a password read from standard input.
    static constexpr char kPasswordFromInput[] = "-";

    enum class Kind { Start, Cancel, Auth, Rescan, Status, TemporaryFolder };
    struct Command {
        Kind kind;
        std::string username;
        // Nothing: read from standard input.
        std::optional<std::string> password;
        // Nothing: the system's temporary folder ("default").
        std::optional<std::string> folder;
    };

    // The arguments after the program's name (at least one).
    static std::variant<Command, std::string> parse(const std::vector<std::string>& arguments);
    // The refusal of a password, whether typed or read: nothing when none was read.
    static std::optional<std::string> passwordRefusal(const std::optional<std::string>& password);
};

}  // namespace tavi
