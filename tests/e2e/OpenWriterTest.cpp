// A program that keeps its file open and writes to it (a mail client's mailbox, an application's
// database, a log), through the installed service: it never closes the file, so its writes must
// be seen as they are made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e/InstalledServiceFixture.h"

namespace tavi::test {
namespace {

class OpenWriterTest : public InstalledServiceFixture {};

// A mailbox opened for appending and kept open: backed up, then appended to and synced. A later
// run sends it, and a restore of the newest backup equals the disk, with the mailbox still open.
TEST_F(OpenWriterTest, AppendsThroughADescriptorKeptOpenAreSentByTheNextRun) {
    const std::string mailbox = write("mail.mbox", "From ann: first letter\n");
    const int fd = ::open(mailbox.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();
    ASSERT_FALSE(restoreMismatch());

    const std::string letter = "From bob: second letter, appended after the first backup\n";
    ASSERT_EQ(::write(fd, letter.data(), letter.size()), static_cast<ssize_t>(letter.size()));
    ASSERT_EQ(fdatasync(fd), 0);
    auto next = backupUntil([&] { return !restoreMismatch(); });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result(), 0u) << service_->log();
    ::close(fd);
}

}  // namespace
}  // namespace tavi::test
