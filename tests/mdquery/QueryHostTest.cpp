#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mdquery/QueryTestSupport.h"
#include "platform/mdquery/MetadataQuery.h"
#include "platform/mdquery/QueryHost.h"
#include "platform/mdquery/QueryParser.h"
#include "runtime/NotificationCenter.h"
#include "support/DescriptorsUsedUp.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using Paths = std::set<std::string>;
using Kind = HostedQuery::Report::Kind;

// Collects a hosted query's reports as the host's thread delivers them.
class ReportLog {
  public:
    HostedQuery::Sink sink() {
        return [this](HostedQuery::Report report) {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back(std::move(report));
            arrived_.notify_all();
        };
    }

    // The reports up to and including the next one of `kind` (at most ten seconds away),
    // taken out of the log; nothing when none came.
    std::vector<HostedQuery::Report> takeUntil(Kind kind) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool came = arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& report : reports_) {
                if (report.kind == kind) return true;
            }
            return false;
        });
        std::vector<HostedQuery::Report> taken;
        if (!came) return taken;
        while (taken.empty() || taken.back().kind != kind) {
            taken.push_back(std::move(reports_.front()));
            reports_.erase(reports_.begin());
        }
        return taken;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<HostedQuery::Report> reports_;
};

Paths matchingIn(const std::vector<HostedQuery::Report>& reports) {
    Paths paths;
    for (const auto& report : reports) {
        for (const auto& item : report.matching) paths.insert(item.path());
    }
    return paths;
}

std::string failureIn(const std::vector<HostedQuery::Report>& reports) {
    std::string failure;
    for (const auto& report : reports) failure += report.failure;
    return failure;
}

std::shared_ptr<HostedQuery> hostedQuery(const std::string& text,
                                         std::vector<std::string> scopes, ReportLog& log,
                                         HostedQuery::PathFilter skip = {}) {
    std::string error;
    std::shared_ptr<const QueryExpression> expression =
        QueryParser(text, QueryParser::currentTime()).parse(&error);
    EXPECT_TRUE(expression) << error;
    return std::make_shared<HostedQuery>(
        HostedQuery::Settings{expression, std::move(scopes), std::move(skip), true, 0.05},
        log.sink());
}

int descriptorsLinkingTo(const std::string& target) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string() == target) ++count;
    }
    return count;
}

Paths resultsOf(const MetadataQuery& query) {
    Paths paths;
    for (size_t i = 0; i < query.resultCount(); ++i)
        paths.insert(query.resultAtIndex(i).asString());
    return paths;
}

// Counts the updates that name a path, per query.
class AddedCounter {
  public:
    AddedCounter(const std::vector<std::unique_ptr<MetadataQuery>>& queries, std::string path)
        : counts_(queries.size(), 0) {
        for (size_t i = 0; i < queries.size(); ++i) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                MetadataQueryDidUpdateNotification, queries[i].get(),
                [this, i, path](const Notification& n) {
                    for (const auto& value :
                         lookup(n.userInfo, kMetadataQueryUpdateAddedItemsKey).asList()) {
                        if (value.asString() == path) ++counts_[i];
                    }
                }));
        }
    }
    ~AddedCounter() {
        for (uint64_t token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    bool eachSawItOnce() const {
        for (int count : counts_) {
            if (count != 1) return false;
        }
        return true;
    }

  private:
    std::vector<int> counts_;
    std::vector<uint64_t> tokens_;
};

std::unique_ptr<MetadataQuery> liveQuery(const std::vector<std::string>& scopes) {
    auto query = MetadataQuery::create(R"(kMDItemFSName == "*.jpg"c)");
    query->setSearchScopes(scopes);
    const MetadataQuery::Batch quick{1000, 0.05};
    query->setBatchingParameters({quick, quick, quick});
    query->execute(true);
    return query;
}

// Many live queries, with scopes that overlap each other and themselves, cost the process one
// inotify instance; a folder watched for several of them stays watched until the last one
// stops.
TEST(QueryHostTest, LiveQueriesShareOneInotifyInstanceAndItsWatches) {
    TempFolder folder;
    folder.write("top.jpg", 1);
    folder.write("sub/inner.jpg", 1);
    const std::string root = folder.root(), sub = folder.path("sub");
    const int before = descriptorsLinkingTo("anon_inode:inotify");
    std::vector<std::unique_ptr<MetadataQuery>> wide, narrow;
    for (int i = 0; i < 20; ++i) {
        wide.push_back(liveQuery({root}));
        narrow.push_back(liveQuery({sub, root, sub}));
    }
    ASSERT_TRUE(runUntil([&] {
        for (const auto* list : {&wide, &narrow}) {
            for (const auto& query : *list) {
                if (query->isGathering()) return false;
            }
        }
        return true;
    }));
    EXPECT_LE(descriptorsLinkingTo("anon_inode:inotify") - before, 1);
    for (const auto* list : {&wide, &narrow}) {
        for (const auto& query : *list) {
            EXPECT_EQ(resultsOf(*query), (Paths{folder.path("top.jpg"), folder.path("sub/inner.jpg")}));
        }
    }

    // The narrow queries also watch "sub" through their own scope: the wide ones stopping
    // must leave it watched.
    for (auto& query : wide) query->stop();
    const std::string added = folder.write("sub/new.jpg", 1);
    AddedCounter counter(narrow, added);
    EXPECT_TRUE(runUntil([&] { return counter.eachSawItOnce(); }));
    for (const auto& query : narrow) EXPECT_TRUE(resultsOf(*query).count(added));
}

// A folder that cannot be opened for want of descriptors makes the gathering fail with that
// reason; once descriptors are there again, the next crawl is complete and says so.
TEST(QueryHostTest, AFolderThatCannotBeOpenedForWantOfDescriptorsFailsTheSearch) {
    if (DescriptorsUsedUp::hindersTheSanitizers()) {
        GTEST_SKIP() << "the sanitizers need descriptors of their own";
    }
    TempFolder folder;
    folder.write("a.jpg", 1);
    folder.write("sub/b.jpg", 1);
    QueryHost host;
    ReportLog log;
    auto query = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder.root()}, log);

    {
        auto used = std::make_unique<DescriptorsUsedUp>();
        host.add(query);
        const auto gathered = log.takeUntil(Kind::GatheringDone);
        used.reset();
        ASSERT_FALSE(gathered.empty());
        EXPECT_NE(failureIn(gathered).find(folder.root()), std::string::npos);
        EXPECT_NE(failureIn(gathered).find("Too many open files"), std::string::npos);
    }

    const auto again = log.takeUntil(Kind::Recrawled);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(failureIn(again), "");
    EXPECT_EQ(matchingIn(again), (Paths{folder.path("a.jpg"), folder.path("sub/b.jpg")}));
    host.remove(*query);
}

// Through the seam: want of a descriptor, a file table or memory fails the search; a folder
// the service may not read is left out without failing it.
TEST(QueryHostTest, OnlyAFolderThatMayNotBeReadIsSkipped) {
    TempFolder folder;
    folder.write("a.jpg", 1);
    for (const char* name : {"private", "tooMany", "noTable", "noMemory", "notAllowed"}) {
        folder.write(std::string(name) + "/x.jpg", 1);
    }
    const std::map<std::string, int> failures = {{folder.path("private"), EACCES},
                                                 {folder.path("notAllowed"), EPERM},
                                                 {folder.path("tooMany"), EMFILE},
                                                 {folder.path("noTable"), ENFILE},
                                                 {folder.path("noMemory"), ENOMEM}};
    for (const auto& [failing, error] : failures) {
        QueryHost host(QueryHost::Options{TextContentCache::kDefaultCapacity,
                                          [&, failing = failing, error = error](const std::string& path) {
                                              if (path == failing) {
                                                  errno = error;
                                                  return -1;
                                              }
                                              return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                                          }});
        ReportLog log;
        auto query = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder.root()}, log);
        host.add(query);
        const auto gathered = log.takeUntil(Kind::GatheringDone);
        host.remove(*query);
        ASSERT_FALSE(gathered.empty()) << failing;
        const bool mayNotRead = error == EACCES || error == EPERM;
        EXPECT_EQ(failureIn(gathered).empty(), mayNotRead) << failing;
        EXPECT_EQ(failureIn(gathered).find(failing) != std::string::npos, !mayNotRead) << failing;
        EXPECT_FALSE(matchingIn(gathered).count(failing + "/x.jpg")) << failing;
        EXPECT_TRUE(matchingIn(gathered).count(folder.path("a.jpg"))) << failing;
    }
}

// A stop reaches the host's work where it is: the crawl goes no further, and a text being read
// for a content search is given up between its pieces (and not kept).
TEST(QueryHostTest, AStopEndsTheCrawlAndTheTextBeingRead) {
    TempFolder folder;
    const std::string big = folder.write("big.txt", TextContentCache::kMaxFileSize);
    for (int i = 0; i < 20; ++i) folder.write("many/" + std::to_string(i) + "/x.txt", 1);
    QueryHost host;
    ReportLog log;
    std::atomic<int> filteredAfterStop{0};
    std::promise<void> stopped;
    std::shared_ptr<HostedQuery> query;
    query = hostedQuery(R"(kMDItemTextContent == "needle")", {folder.root()}, log,
                        [&](const std::string& path) {
                            if (query->stopped()) ++filteredAfterStop;
                            // On the host's thread, just before the text is read.
                            if (path == big) {
                                query->markStopped();
                                stopped.set_value();
                            }
                            return false;
                        });
    host.add(query);
    stopped.get_future().wait();
    // Waits for the host to be done with the item.
    host.remove(*query);
    EXPECT_EQ(host.textBytesHeld(), 0u);
    EXPECT_EQ(filteredAfterStop, 0);
}

TEST(TextContentCacheTest, ACancelledReadGivesUpBetweenPiecesAndKeepsNothing) {
    TempFolder folder;
    const std::string path = folder.write("big.txt", 10 * TextContentCache::kPieceSize);
    TextContentCache cache;
    const auto facts = MetadataItem::itemAtPath(path)->facts();
    int asked = 0;
    EXPECT_FALSE(cache.textContent(facts, [&] { return ++asked > 2; }));
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(cache.bytesHeld(), 0u);
    EXPECT_EQ(cache.textContent(facts)->size(), 10 * TextContentCache::kPieceSize);
    EXPECT_EQ(cache.bytesHeld(), 10 * TextContentCache::kPieceSize);
}

}  // namespace
}  // namespace tavi
