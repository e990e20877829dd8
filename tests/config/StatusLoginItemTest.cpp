/*
 * Checks that StatusLoginItem adds an autostart entry for the status program only when that
 * program exists and no entry is already there. An entry that already points elsewhere is left as
 * the user's choice.
 */
#include "config/StatusLoginItem.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "support/TestFiles.h"

namespace tavi {
namespace {

TEST(StatusLoginItemTest, SetupAddsTheEntryOnlyWhenThereIsNone) {
    TemporaryFolder folder;
    // Points the XDG config folder into the temporary folder so entries never touch the real
    // user's configuration; it is unset again at the end.
    setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    const std::string ours = folder / "lib/tavi-status";
    const std::string other = folder / "old/tavi-status";
    writeFile(ours, "#!/bin/sh\n");
    // Makes the program executable, since a file that merely exists may not count as a program.
    chmod(ours.c_str(), 0755);
    XdgAutostart entry("tavi-status");

    StatusLoginItem(folder / "missing/tavi-status").addStatusToLoginItems();
    EXPECT_FALSE(std::filesystem::exists(entry.entryPath())) << "no program, no entry";

    StatusLoginItem(ours).addStatusToLoginItems();
    EXPECT_TRUE(entry.startsProgram(ours));

    ASSERT_TRUE(entry.add(other, "Tavi Status"));
    StatusLoginItem(ours).addStatusToLoginItems();
    EXPECT_TRUE(entry.startsProgram(other)) << "an existing entry is the user's choice";
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace tavi
