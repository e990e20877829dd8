/*
 * Checks the command-line client's arguments in a fixed order. Every argument must be valid UTF-8.
 * The first argument then selects auth, tempdir or one of the commands that take no arguments, and
 * any other first word returns the list of commands. auth and tempdir check their own argument
 * counts and return their usage line on a mismatch. The result is either a Command or the single
 * refusal line.
 */
#include "backup/BackupCommandLine.h"

#include <map>

#include "foundation/StringAdditions.h"

namespace tavi {

namespace {

using Kind = BackupCommandLine::Kind;

constexpr char kCommands[] = "Commands: start|cancel|auth|rescan|status|tempdir";
constexpr char kAuthUsage[] =
    "Usage: auth <username> <password|->  (- reads it from standard input)";
constexpr char kTempdirUsage[] = "Usage: tempdir <newdir|'default'>";

// Length is counted in bytes, so multi-byte characters reach the 254 limit sooner.
std::optional<std::string> usernameRefusal(const std::string& username) {
    if (username.empty()) return "The account name is empty";
    if (username.size() > BackupCommandLine::kMaxUsernameBytes) {
        return "The account name is longer than " +
               std::to_string(BackupCommandLine::kMaxUsernameBytes) + " bytes";
    }
    return std::nullopt;
}

std::variant<BackupCommandLine::Command, std::string> auth(
    const std::vector<std::string>& arguments) {
    // Exactly a username and a password argument must follow the command word.
    if (arguments.size() != 3) return kAuthUsage;
    if (auto refusal = usernameRefusal(arguments[1])) return *refusal;
    std::optional<std::string> password;
    // A "-" leaves the password unset, which the Command treats as read from standard input, so no
    // check of it happens here.
    if (arguments[2] != BackupCommandLine::kPasswordFromInput) {
        password = arguments[2];
        if (auto refusal = BackupCommandLine::passwordRefusal(password)) return *refusal;
    }
    return BackupCommandLine::Command{Kind::Auth, arguments[1], password, {}};
}

std::variant<BackupCommandLine::Command, std::string> tempdir(
    const std::vector<std::string>& arguments) {
    if (arguments.size() != 2) return kTempdirUsage;
    std::optional<std::string> folder;
    // Only the exact word default selects the system folder; any other text, even an empty one, is
    // taken as the folder.
    if (arguments[1] != "default") folder = arguments[1];
    return BackupCommandLine::Command{Kind::TemporaryFolder, {}, {}, folder};
}

}  // namespace

std::variant<BackupCommandLine::Command, std::string> BackupCommandLine::parse(
    const std::vector<std::string>& arguments) {
    // UTF-8 is checked before the name, so an invalid argument anywhere is refused before an
    // unknown command is.
    for (const std::string& argument : arguments) {
        if (!isValidUTF8(argument)) return "Arguments must be UTF-8 text";
    }
    // at(0) throws on an empty list, so the caller must pass at least the command word.
    const std::string& name = arguments.at(0);
    if (name == "auth") return auth(arguments);
    if (name == "tempdir") return tempdir(arguments);
    static const std::map<std::string, Kind> withoutArguments{{"start", Kind::Start},
                                                              {"cancel", Kind::Cancel},
                                                              {"rescan", Kind::Rescan},
                                                              {"status", Kind::Status}};
    auto found = withoutArguments.find(name);
    if (found == withoutArguments.end()) return kCommands;
    // For example, "status x" is refused with "TaviBackup status takes no arguments".
    if (arguments.size() > 1) return "TaviBackup " + name + " takes no arguments";
    return Command{found->second, {}, {}, {}};
}

std::optional<std::string> BackupCommandLine::passwordRefusal(
    const std::optional<std::string>& password) {
    // The first check tells a failed read apart from an empty password; an empty typed password
    // gets the second message.
    if (!password) return "No password read";
    if (password->empty()) return "The password is empty";
    if (!isValidUTF8(*password)) return "The password must be UTF-8 text";
    return std::nullopt;
}

}  // namespace tavi
