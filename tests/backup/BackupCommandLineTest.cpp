/*
 * Checks how `BackupCommandLine::parse` turns an argument list into either a `Command` or a
 * refusal string, and how `passwordRefusal` vets a password read from input. A table of cases
 * covers each command's argument count, unknown or differently cased names, the account-name
 * length limit, empty values, non-UTF-8 bytes and the "-" and "default" forms. Each case either
 * names the exact refusal text or the kind, username, password and folder the command must carry.
 */
#include <gtest/gtest.h>

#include "backup/BackupCommandLine.h"

namespace tavi {
namespace {

using Kind = BackupCommandLine::Kind;

TEST(BackupCommandLineTest, EachCommandTakesExactlyItsArguments) {
    // A name exactly at the byte limit must be accepted, while the same name with one more byte
    // gets the refusal quoting 254 bytes.
    const std::string longest(BackupCommandLine::kMaxUsernameBytes, 'a');
    struct Case {
        std::vector<std::string> arguments;
        // The refusal; or, when empty, what the command carries.
        std::string refusal;
        // These defaults are the expected values when a case omits them, and refusal cases never
        // check them.
        Kind kind = Kind::Start;
        std::string username = {};
        // A `nullopt` password is what "-" yields: the password is to be read from standard input
        // later.
        std::optional<std::string> password = {};
        std::optional<std::string> folder = {};
    };
    const std::vector<Case> cases{
        {{"start"}, "", Kind::Start},
        {{"cancel"}, "", Kind::Cancel},
        {{"rescan"}, "", Kind::Rescan},
        {{"status"}, "", Kind::Status},
        {{"start", "extra"}, "TaviBackup start takes no arguments"},
        {{"status", ""}, "TaviBackup status takes no arguments"},
        {{"bogus"}, "Commands: start|cancel|auth|rescan|status|tempdir"},
        {{"Start"}, "Commands: start|cancel|auth|rescan|status|tempdir"},
        {{""}, "Commands: start|cancel|auth|rescan|status|tempdir"},
        {{"auth", "ann@example.com", "secret"}, "", Kind::Auth, "ann@example.com", "secret"},
        {{"auth", "ann@example.com", "-"}, "", Kind::Auth, "ann@example.com", std::nullopt},
        {{"auth", longest, "secret"}, "", Kind::Auth, longest, "secret"},
        {{"auth", longest + "a", "secret"}, "The account name is longer than 254 bytes"},
        {{"auth", "", "-"}, "The account name is empty"},
        {{"auth", "ann@example.com", ""}, "The password is empty"},
        {{"auth", "ann@example.com"},
         "Usage: auth <username> <password|->  (- reads it from "
         "standard input)"},
        {{"auth", "ann@example.com", "secret", "extra"},
         "Usage: auth <username> <password|->  (- reads it from standard input)"},
        {{"auth", "ann\xff", "x"}, "Arguments must be UTF-8 text"},
        {{"tempdir", "/var/tmp/tavi"},
         "",
         Kind::TemporaryFolder,
         "",
         std::nullopt,
         "/var/tmp/tavi"},
        {{"tempdir", "default"}, "", Kind::TemporaryFolder},
        {{"tempdir"}, "Usage: tempdir <newdir|'default'>"},
        {{"tempdir", "/a", "/b"}, "Usage: tempdir <newdir|'default'>"},
    };
    for (const Case& c : cases) {
        std::string label;
        // Bracketing each argument makes empty arguments visible in the trace, e.g. `[auth][][-]`.
        for (const std::string& argument : c.arguments) label += "[" + argument + "]";
        SCOPED_TRACE(label);
        auto parsed = BackupCommandLine::parse(c.arguments);
        if (!c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            EXPECT_EQ(std::get<std::string>(parsed), c.refusal);
            // A refusal case stops here, so its command fields are never compared.
            continue;
        }
        // gtest evaluates the streamed message only when the assertion fails, so
        // `std::get<std::string>` then reads the unexpected refusal.
        ASSERT_TRUE(std::holds_alternative<BackupCommandLine::Command>(parsed))
            << std::get<std::string>(parsed);
        const auto& command = std::get<BackupCommandLine::Command>(parsed);
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.username, c.username);
        EXPECT_EQ(command.password, c.password);
        // For "tempdir default" the expected folder is `nullopt`, unlike an explicit path.
        EXPECT_EQ(command.folder, c.folder);
    }
}

TEST(BackupCommandLineTest, APasswordReadFromInputIsCheckedAsATypedOne) {
    // Nothing read is its own refusal, separate from an empty password, and a `nullopt` result
    // means the password is accepted.
    EXPECT_EQ(BackupCommandLine::passwordRefusal(std::nullopt), "No password read");
    EXPECT_EQ(BackupCommandLine::passwordRefusal(""), "The password is empty");
    EXPECT_EQ(BackupCommandLine::passwordRefusal("a\xff"), "The password must be UTF-8 text");
    EXPECT_EQ(BackupCommandLine::passwordRefusal("secret"), std::nullopt);
}

}  // namespace
}  // namespace tavi
