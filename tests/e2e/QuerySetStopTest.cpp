// The installed service stopped while query sets search the content of large text files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/AppPaths.h"
#include "foundation/SQLiteDatabase.h"
#include "platform/mdquery/TextContentCache.h"

namespace tavi::test {
namespace {

using namespace std::chrono_literals;
using service_test::eventually;

// Far beyond what the stop takes, far below what the searches take.
constexpr auto kExitDeadline = 20s;

class QuerySetStopTest : public InstalledServiceFixture {};

// 200 content-search sets, as a member of group tavi may write them into state.db, over three
// texts of the largest size searched: a SIGTERM in the middle of the searches ends the service
// in seconds, by itself.
TEST_F(QuerySetStopTest, SigtermDuringAContentSearchOverLargeFilesEndsTheService) {
    std::string text;
    while (text.size() + 64 <= static_cast<size_t>(TextContentCache::kMaxFileSize))
        text += "the quick brown fox jumps over the lazy dog, once more, and again\n";
    for (int i = 0; i < 3; ++i) write("text-" + std::to_string(i) + ".txt", text);
    {
        SQLiteDatabase state;
        state.open(rootedPath("/var/lib/tavi/state.db"));
        for (int64_t id = 1; id <= 200; ++id) {
            state.executeUpdate(
                "INSERT INTO sets (id, name, query, scope, active) VALUES (?, ?, ?, ?, 1)",
                {id + 1000, "content " + std::to_string(id),
                 "kMDItemTextContent == \"needle-" + std::to_string(100000000 + id) + "\"c",
                 source_});
        }
    }
    // The updater's live queries search from the start, and the sets' own in a full scan.
    startService();
    ASSERT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
    ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
    ASSERT_TRUE(eventually([&] {
        return service_->log().find("Starting backup set churn") != std::string::npos;
    })) << service_->log();

    ASSERT_EQ(::kill(service_->pid(), SIGTERM), 0);
    const std::optional<int> status = service_->endsWithin(kExitDeadline);
    ASSERT_TRUE(status) << "still running after SIGTERM\n" << service_->log();
    EXPECT_TRUE(WIFEXITED(*status)) << service_->log();
    // The stop waited for nothing: neither the run nor the service's thread was given up on.
    EXPECT_EQ(service_->log().find("exiting anyway"), std::string::npos) << service_->log();
}

}  // namespace
}  // namespace tavi::test
