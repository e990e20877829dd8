#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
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
#include "support/InotifyWatches.h"
#include "support/StderrCapture.h"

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

    // Waits (at most ten seconds) until the reports so far satisfy `done`.
    bool waitUntil(const std::function<bool(const std::vector<HostedQuery::Report>&)>& done) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return done(reports_); });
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

// The last word on each path that changes reported: true when it matches.
std::map<std::string, bool> verdictsIn(const std::vector<HostedQuery::Report>& reports) {
    std::map<std::string, bool> verdicts;
    for (const auto& report : reports) {
        if (report.kind != Kind::Changes) continue;
        for (const auto& path : report.notMatching) verdicts[path] = false;
        for (const auto& item : report.matching) verdicts[item.path()] = true;
    }
    return verdicts;
}

std::string failureIn(const std::vector<HostedQuery::Report>& reports) {
    std::string failure;
    for (const auto& report : reports) failure += report.failure;
    return failure;
}

std::shared_ptr<HostedQuery> hostedQuery(const std::string& text,
                                         std::vector<std::string> scopes, ReportLog& log,
                                         HostedQuery::PathFilter skip = {},
                                         std::string name = "a query") {
    std::string error;
    std::shared_ptr<const QueryExpression> expression =
        QueryParser(text, QueryParser::currentTime()).parse(&error);
    EXPECT_TRUE(expression) << error;
    return std::make_shared<HostedQuery>(
        HostedQuery::Settings{expression, std::move(scopes), std::move(skip), true, 0.05,
                              std::move(name)},
        log.sink());
}

int openForListing(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Queries of their own, each with its log, on one host.
struct QueryCrowd {
    QueryCrowd(QueryHost& host, size_t count, const std::vector<std::string>& scopes,
               const std::string& names = "query ")
        : host(host), logs(count) {
        for (size_t i = 0; i < count; ++i) {
            queries.push_back(hostedQuery(R"(kMDItemFSName == "*.jpg")", scopes, logs[i], {},
                                          names + std::to_string(i)));
            host.add(queries.back());
        }
    }
    ~QueryCrowd() { stop(); }
    bool gathered() {
        for (auto& log : logs) {
            if (log.takeUntil(Kind::GatheringDone).empty()) return false;
        }
        return true;
    }
    // Whether every query's changes came to say what `expected` says of each of its paths.
    bool eachSees(const std::map<std::string, bool>& expected) {
        for (auto& log : logs) {
            const bool seen = log.waitUntil([&](const std::vector<HostedQuery::Report>& reports) {
                const auto verdicts = verdictsIn(reports);
                for (const auto& [path, matches] : expected) {
                    const auto found = verdicts.find(path);
                    if (found == verdicts.end() || found->second != matches) return false;
                }
                return true;
            });
            if (!seen) return false;
        }
        return true;
    }
    void stop() {
        for (auto& query : queries) host.remove(*query);
        queries.clear();
    }

    QueryHost& host;
    std::deque<ReportLog> logs;
    std::vector<std::shared_ptr<HostedQuery>> queries;
};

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

// A folder entered by many queries, gathered at different times and over different scopes, is
// kept once and watched once; a change in it reaches every query, and the watch goes with the
// last query that entered it.
TEST(QueryHostTest, AFolderSharedByManyQueriesIsWatchedOnceAndAChangeReachesEach) {
    TempFolder folder;
    folder.write("a/x/old.jpg", 1);
    folder.write("b/old.jpg", 1);
    const int before = inotifyWatchesHeld();
    QueryHost host;
    QueryCrowd early(host, 20, {folder.root()});
    ASSERT_TRUE(early.gathered());
    QueryCrowd late(host, 20, {folder.path("a"), folder.root()});
    ASSERT_TRUE(late.gathered());
    // The root, a, a/x and b.
    EXPECT_EQ(inotifyWatchesHeld() - before, 4);

    const std::string first = folder.write("a/x/first.jpg", 1);
    EXPECT_TRUE(early.eachSees({{first, true}}));
    EXPECT_TRUE(late.eachSees({{first, true}}));

    early.stop();
    EXPECT_EQ(inotifyWatchesHeld() - before, 4);
    const std::string second = folder.write("a/x/second.jpg", 1);
    fs::remove(first);
    EXPECT_TRUE(late.eachSees({{second, true}, {first, false}}));
    late.stop();
    // The host drops stopped queries when it next wakes.
    ReportLog lastLog;
    auto last = hostedQuery(R"(kMDItemFSName == "*.none")", {folder.path("b")}, lastLog);
    host.add(last);
    EXPECT_FALSE(lastLog.takeUntil(Kind::GatheringDone).empty());
    EXPECT_EQ(inotifyWatchesHeld() - before, 1);
    host.remove(*last);
}

// Past the bound on watches (an eighth of a budget lowered to 80 here), folders are followed by
// listing them again: files created, changed or removed there and folders made there are found
// by every query, wherever the bound fell in the tree, and each query is logged once by name,
// those that came after the folders were entered too.
TEST(QueryHostTest, FoldersPastTheBoundOnWatchesAreFollowedByListingThemAgain) {
    TempFolder folder;
    std::vector<std::string> leaves;
    for (int d = 0; d < 4; ++d) {
        for (int e = 0; e < 4; ++e) {
            const std::string leaf = "d" + std::to_string(d) + "/e" + std::to_string(e);
            folder.write(leaf + "/old.jpg", 1);
            leaves.push_back(leaf);
        }
    }
    const int before = inotifyWatchesHeld();
    QueryHost::Options options;
    options.openFolder = openForListing;
    options.maxUserWatches = [] { return std::optional<uint64_t>(80); };
    options.relistSeconds = 0.05;
    QueryHost host(options);
    StderrCapture log(folder.path("log"));
    QueryCrowd early(host, 2, {folder.root()}, "early ");
    ASSERT_TRUE(early.gathered());
    QueryCrowd late(host, 3, {folder.root()}, "late ");
    ASSERT_TRUE(late.gathered());
    EXPECT_EQ(inotifyWatchesHeld() - before, 10);
    const std::vector<std::string> names = {"early 0", "early 1", "late 0", "late 1", "late 2"};
    const auto lineOf = [](const std::string& name) {
        return "The folders of " + name + " past the bound of 10 inotify watches";
    };
    for (const auto& name : names) EXPECT_NE(log.text().find(lineOf(name)), std::string::npos);

    std::map<std::string, bool> expected;
    for (const auto& leaf : leaves) {
        expected[folder.write(leaf + "/new.jpg", 1)] = true;
        expected[folder.write(leaf + "/made/deeper.jpg", 1)] = true;
        expected[folder.write(leaf + "/old.jpg", 2)] = true;
        fs::rename(folder.path(leaf + "/old.jpg"), folder.path(leaf + "/renamed.txt"));
        expected[folder.path(leaf + "/old.jpg")] = false;
    }
    EXPECT_TRUE(early.eachSees(expected));
    EXPECT_TRUE(late.eachSees(expected));
    EXPECT_EQ(inotifyWatchesHeld() - before, 10);
    early.stop();
    late.stop();
    const std::string text = log.text();
    for (const auto& name : names) {
        EXPECT_EQ(text.find(lineOf(name), text.find(lineOf(name)) + 1), std::string::npos) << text;
    }
}

// A re-crawl hands its matches on in parts while it walks, and says it is done at its end.
TEST(QueryHostTest, ARecrawlHandsOnItsMatchesAsItGoes) {
    TempFolder folder;
    Paths all;
    for (int d = 0; d < 4; ++d) {
        for (int i = 0; i < 40; ++i) {
            all.insert(folder.write("d" + std::to_string(d) + "/" + std::to_string(i) + ".jpg", 1));
        }
    }
    // The first listing of the root fails for want of a descriptor, which asks for a re-crawl.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    QueryHost host(QueryHost::Options{
        TextContentCache::kDefaultCapacity, [&, failed](const std::string& path) {
            if (path == folder.root() && !failed->exchange(true)) {
                errno = EMFILE;
                return -1;
            }
            return openForListing(path);
        }});
    ReportLog log;
    auto query = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder.root()}, log);
    host.add(query);
    ASSERT_FALSE(log.takeUntil(Kind::GatheringDone).empty());
    const auto recrawl = log.takeUntil(Kind::Recrawled);
    host.remove(*query);
    ASSERT_FALSE(recrawl.empty());
    EXPECT_GE(std::count_if(recrawl.begin(), recrawl.end(),
                            [](const auto& report) {
                                return report.kind == Kind::Recrawling && !report.matching.empty();
                            }),
              3);
    EXPECT_EQ(matchingIn(recrawl), all);
    EXPECT_EQ(failureIn(recrawl), "");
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
    EXPECT_GE(cache.bytesHeld(), 10 * TextContentCache::kPieceSize);
}

// Empty and tiny texts cost their entries too: many of them push the oldest out as one large
// text would, and the cache holds no more than its capacity.
TEST(TextContentCacheTest, EachEntryCountsItsWholeCost) {
    TempFolder folder;
    constexpr size_t kCapacity = 64 * 1024;
    TextContentCache cache(kCapacity);
    const std::string first = folder.write("first.txt", 1);
    const auto firstFacts = MetadataItem::itemAtPath(first)->facts();
    EXPECT_EQ(cache.textContent(firstFacts), "x");
    for (int i = 0; i < 2000; ++i) {
        const std::string empty = folder.write("empty/" + std::to_string(i) + ".txt", 0);
        EXPECT_EQ(cache.textContent(MetadataItem::itemAtPath(empty)->facts()), "");
    }
    EXPECT_GT(cache.bytesHeld(), kCapacity / 2);
    EXPECT_LE(cache.bytesHeld(), kCapacity);
    // Still kept, the entry would answer the old text for the same facts.
    std::ofstream(first) << "y";
    EXPECT_EQ(cache.textContent(firstFacts), "y");
}

}  // namespace
}  // namespace tavi
