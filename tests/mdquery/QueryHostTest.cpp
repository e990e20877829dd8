#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

#include "foundation/PathPrefix.h"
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

Paths notMatchingIn(const std::vector<HostedQuery::Report>& reports) {
    Paths paths;
    for (const auto& report : reports) paths.insert(report.notMatching.begin(), report.notMatching.end());
    return paths;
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

// Keeps a walk of "/" to the way down to `folder` and what lies in it, as a set's filter keeps
// the hidden system folders out: a test does not walk the whole disk.
HostedQuery::PathFilter onlyTowards(const std::string& folder) {
    return [folder](const std::string& path) {
        return !pathHasPrefix(folder, path) && !pathHasPrefix(path, folder);
    };
}

// An opener that fails with `error` for `failing` (only while `when` holds, when given) and
// opens everything else as `open` would.
QueryHost::FolderOpener failingFor(const std::string& failing, int error,
                                   const QueryHost::FolderOpener& open,
                                   std::shared_ptr<const std::atomic<bool>> when = nullptr) {
    return [failing, error, open, when](const std::string& path) {
        if (path != failing || (when && !*when)) return open(path);
        errno = error;
        return -1;
    };
}

int openFolder(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openFile(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
}

std::string writeText(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
    return path;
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

// One gathering of the query over the folder, by a host made with `options`; the log it wrote
// meanwhile names `failing`.
std::vector<HostedQuery::Report> gatherNaming(QueryHost::Options options,
                                              const std::string& expression,
                                              const TempFolder& folder, const std::string& failing) {
    QueryHost host(std::move(options));
    ReportLog log;
    auto query = hostedQuery(expression, {folder.root()}, log);
    StderrCapture stderrLog(folder.path("log"));
    host.add(query);
    auto gathered = log.takeUntil(Kind::GatheringDone);
    host.remove(*query);
    EXPECT_NE(stderrLog.text().find(failing), std::string::npos) << stderrLog.text();
    return gathered;
}

// Through the seam: a folder that went away meanwhile or that the service may not read is left
// out, with a line naming it; any other failure to open it (no descriptor, file table or memory,
// a name too long, an I/O error, a stale handle, an overflow) fails the search, naming the
// folder and the reason.
TEST(QueryHostTest, OnlyAFolderThatIsGoneOrMayNotBeReadIsLeftOut) {
    TempFolder folder;
    const std::string kept = folder.write("a.jpg", 1);
    const std::string failing = folder.path("sub");
    folder.write("sub/x.jpg", 1);
    const std::map<int, bool> leftOut = {
        {ENOENT, true},        {ENOTDIR, true}, {EACCES, true}, {EPERM, true},
        {EMFILE, false},       {ENFILE, false}, {ENOMEM, false}, {ENAMETOOLONG, false},
        {EIO, false},          {ESTALE, false}, {EOVERFLOW, false}};
    for (const auto& [error, skipped] : leftOut) {
        const std::string cause = std::system_category().message(error);
        SCOPED_TRACE(cause);
        QueryHost::Options options;
        options.openFolder = failingFor(failing, error, openFolder);
        const auto gathered =
            gatherNaming(std::move(options), R"(kMDItemFSName == "*.jpg")", folder, failing);
        ASSERT_FALSE(gathered.empty());
        if (skipped) {
            EXPECT_EQ(failureIn(gathered), "");
        } else {
            EXPECT_EQ(failureIn(gathered),
                      "the folder " + failing + " could not be opened: " + cause);
        }
        EXPECT_EQ(matchingIn(gathered), Paths{kept});
    }
}

// Through the seam: a text whose file went away or may not be read is left out (the file does
// not match), with a line naming it; any other failure of its open or its read fails the
// search, naming the file and the reason. The other file's text is searched all the same.
TEST(QueryHostTest, OnlyATextThatIsGoneOrMayNotBeReadIsLeftOut) {
    TempFolder folder;
    const std::string kept = writeText(folder.path("kept.txt"), "a needle here\n");
    const std::string failing = writeText(folder.path("failing.txt"), "a needle there\n");
    // The read itself fails: /proc/self/mem gives EIO at offset 0, which nothing maps.
    constexpr int kReadFails = -1;
    const std::map<int, bool> leftOut = {{ENOENT, true},  {EACCES, true}, {EPERM, true},
                                         {EMFILE, false}, {ENFILE, false}, {EIO, false},
                                         {kReadFails, false}};
    for (const auto& [error, skipped] : leftOut) {
        const bool readFails = error == kReadFails;
        const std::string cause = std::system_category().message(readFails ? EIO : error);
        SCOPED_TRACE(readFails ? "the read fails" : cause);
        QueryHost::Options options;
        options.openFile = readFails ? QueryHost::FolderOpener([failing](const std::string& path) {
            return path == failing ? open("/proc/self/mem", O_RDONLY | O_CLOEXEC) : openFile(path);
        })
                                     : failingFor(failing, error, openFile);
        const auto gathered =
            gatherNaming(std::move(options), R"(kMDItemTextContent == "needle")", folder, failing);
        ASSERT_FALSE(gathered.empty());
        if (skipped) {
            EXPECT_EQ(failureIn(gathered), "");
        } else {
            EXPECT_EQ(failureIn(gathered), "the file " + failing + " could not be read: " + cause);
        }
        EXPECT_EQ(matchingIn(gathered), Paths{kept});
    }
}

// A live query whose matching file cannot be read again after a change keeps it (it is not
// reported gone) and says its search is incomplete, re-crawls included, until a re-crawl reads
// it again.
TEST(QueryHostTest, ALiveQueryKeepsAMatchWhoseTextCouldNotBeReadAgain) {
    TempFolder folder;
    const std::string kept = writeText(folder.path("kept.txt"), "a needle here\n");
    const std::string changing = writeText(folder.path("changing.txt"), "a needle there\n");
    // Shared with the host's thread.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    QueryHost::Options options;
    options.openFile = failingFor(changing, EIO, openFile, failing);
    QueryHost host(std::move(options));
    ReportLog log;
    auto query = hostedQuery(R"(kMDItemTextContent == "needle")", {folder.root()}, log);
    host.add(query);
    const auto gathered = log.takeUntil(Kind::GatheringDone);
    ASSERT_EQ(matchingIn(gathered), (Paths{kept, changing}));
    ASSERT_EQ(failureIn(gathered), "");

    *failing = true;
    writeText(changing, "and again\n", true);
    const auto failed = log.takeUntil(Kind::Recrawled);
    ASSERT_FALSE(failed.empty());
    EXPECT_NE(failureIn(failed).find("the file " + changing + " could not be read"),
              std::string::npos);
    EXPECT_FALSE(notMatchingIn(failed).count(changing));

    // The re-crawl under way may still fail; the one after it reads the file.
    *failing = false;
    std::vector<HostedQuery::Report> again;
    for (int recrawl = 0; recrawl < 3 && (again.empty() || !failureIn(again).empty()); ++recrawl)
        again = log.takeUntil(Kind::Recrawled);
    EXPECT_EQ(failureIn(again), "");
    EXPECT_EQ(matchingIn(again), (Paths{kept, changing}));
    host.remove(*query);
}

// Holds the host's thread in a crawl until released, so that the queries added meanwhile are
// gathered together by the next crawl, as the updater's are.
class HostHeld {
  public:
    HostHeld(QueryHost& host, const std::string& folder) : host_(host) {
        auto released = released_.get_future().share();
        holder_ = hostedQuery(R"(kMDItemFSName == "none")", {folder}, log_,
                              [this, released](const std::string&) {
                                  if (!holding_.exchange(true)) {
                                      held_.set_value();
                                      released.wait();
                                  }
                                  return true;
                              });
        host_.add(holder_);
        held_.get_future().wait();
    }
    ~HostHeld() { host_.remove(*holder_); }
    void release() { released_.set_value(); }

  private:
    QueryHost& host_;
    ReportLog log_;
    std::atomic<bool> holding_{false};
    std::promise<void> held_, released_;
    std::shared_ptr<HostedQuery> holder_;
};

// "/" is the root of its walk, which serves the scopes below it too (each folder listed once):
// each query finds what lies in its own scope, and follows it. A scope below a folder that the
// walk of "/" leaves out is walked from itself.
TEST(QueryHostTest, TheWholeDiskIsWalkedOnceWithTheScopesBelowIt) {
    TempFolder folder, apart;
    const std::string top = folder.write("top.jpg", 1);
    const std::string inner = folder.write("sub/inner.jpg", 1);
    const std::string elsewhere = apart.write("deep/elsewhere.jpg", 1);
    // Shared with the host's thread.
    auto subListed = std::make_shared<std::atomic<int>>(0);
    QueryHost::Options options;
    options.openFolder = [sub = folder.path("sub"), subListed](const std::string& path) {
        if (path == sub) ++*subListed;
        return openFolder(path);
    };
    QueryHost host(std::move(options));
    ReportLog everywhereLog, subLog, apartLog;
    auto everywhere =
        hostedQuery(R"(kMDItemFSName == "*.jpg")", {"/"}, everywhereLog, onlyTowards(folder.root()));
    auto sub = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder.path("sub")}, subLog);
    auto beside = hostedQuery(R"(kMDItemFSName == "*.jpg")", {apart.path("deep")}, apartLog);
    {
        HostHeld held(host, folder.root());
        for (const auto& query : {everywhere, sub, beside}) host.add(query);
        held.release();
        EXPECT_EQ(matchingIn(everywhereLog.takeUntil(Kind::GatheringDone)), (Paths{top, inner}));
        EXPECT_EQ(matchingIn(subLog.takeUntil(Kind::GatheringDone)), Paths{inner});
        EXPECT_EQ(matchingIn(apartLog.takeUntil(Kind::GatheringDone)), Paths{elsewhere});
        EXPECT_EQ(*subListed, 1);
    }

    const std::string added = folder.write("sub/added.jpg", 1);
    EXPECT_TRUE(matchingIn(subLog.takeUntil(Kind::Changes)).count(added));
    EXPECT_TRUE(matchingIn(everywhereLog.takeUntil(Kind::Changes)).count(added));
    for (const auto& query : {everywhere, sub, beside}) host.remove(*query);
}

// A scope that is a symbolic link to a folder is searched and followed through the link, named
// as the scope names it; a link below it stays a link.
TEST(QueryHostTest, AScopeThatLinksToAFolderIsFollowedThereOnly) {
    TempFolder folder;
    folder.write("real/a.jpg", 1);
    folder.write("real/inner/b.jpg", 1);
    folder.write("elsewhere/c.jpg", 1);
    fs::create_directory_symlink(folder.path("real"), folder.path("link"));
    fs::create_directory_symlink(folder.path("elsewhere"), folder.path("real/inner/onward"));
    QueryHost host;
    ReportLog log;
    auto query = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder.path("link")}, log);
    host.add(query);
    EXPECT_EQ(matchingIn(log.takeUntil(Kind::GatheringDone)),
              (Paths{folder.path("link/a.jpg"), folder.path("link/inner/b.jpg")}));

    folder.write("real/added.jpg", 1);
    EXPECT_TRUE(matchingIn(log.takeUntil(Kind::Changes)).count(folder.path("link/added.jpg")));
    host.remove(*query);
}

// No watch at all here: a scope that is a symbolic link to a folder is listed again through
// the link, and what appears there is named as the scope names it.
TEST(QueryHostTest, ALinkedScopePastTheBoundOnWatchesIsListedAgainThroughTheLink) {
    TempFolder folder;
    folder.write("real/a.jpg", 1);
    fs::create_directory_symlink(folder.path("real"), folder.path("link"));
    QueryHost::Options options;
    options.maxUserWatches = [] { return std::optional<uint64_t>(0); };
    options.relistSeconds = 0.05;
    QueryHost host(std::move(options));
    StderrCapture stderrLog(folder.path("log"));
    ReportLog log;
    auto query = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder.path("link")}, log);
    host.add(query);
    ASSERT_EQ(matchingIn(log.takeUntil(Kind::GatheringDone)), Paths{folder.path("link/a.jpg")});

    folder.write("real/added.jpg", 1);
    const std::string added = folder.path("link/added.jpg");
    EXPECT_TRUE(log.waitUntil([&](const std::vector<HostedQuery::Report>& reports) {
        return verdictsIn(reports)[added];
    }));
    host.remove(*query);
}

// A folder past the bound that cannot be listed again for another reason than being gone or
// not allowed makes the search incomplete, naming it, and takes none of its matches away.
TEST(QueryHostTest, AFolderPastTheBoundThatCannotBeListedAgainFailsTheSearch) {
    TempFolder folder;
    const std::string kept = folder.write("sub/kept.jpg", 1);
    const std::string sub = folder.path("sub");
    // Shared with the host's thread.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    QueryHost::Options options;
    options.openFolder = failingFor(sub, EIO, openFolder, failing);
    options.maxUserWatches = [] { return std::optional<uint64_t>(0); };
    options.relistSeconds = 0.05;
    QueryHost host(std::move(options));
    StderrCapture stderrLog(folder.path("log"));
    ReportLog log;
    auto query = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder.root()}, log);
    host.add(query);
    ASSERT_EQ(matchingIn(log.takeUntil(Kind::GatheringDone)), Paths{kept});

    *failing = true;
    const std::string reason =
        "the folder " + sub + " could not be opened: " + std::system_category().message(EIO);
    std::vector<HostedQuery::Report> seen;
    EXPECT_TRUE(log.waitUntil([&](const std::vector<HostedQuery::Report>& reports) {
        seen = reports;
        return failureIn(reports).find(reason) != std::string::npos;
    }));
    EXPECT_FALSE(notMatchingIn(seen).count(kept));
    host.remove(*query);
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
    options.openFolder = openFolder;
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
    QueryHost::Options options;
    options.openFolder = [&, failed](const std::string& path) {
        if (path == folder.root() && !failed->exchange(true)) {
            errno = EMFILE;
            return -1;
        }
        return openFolder(path);
    };
    QueryHost host(std::move(options));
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

// A feed the test drives: while it reads, it covers the folders at and below `covered`.
class FakeFeed : public ChangeFeed {
  public:
    explicit FakeFeed(std::string covered) : covered_(std::move(covered)) {}
    void setReceiver(Receiver* receiver) override {
        std::lock_guard<std::mutex> lock(mutex_);
        receiver_ = receiver;
    }
    bool follow(const std::vector<std::string>& scopes) override {
        std::lock_guard<std::mutex> lock(mutex_);
        followed_ = scopes;
        return reading_;
    }
    bool covers(const std::string& folder) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return reading_ && pathHasPrefix(folder, covered_);
    }
    void feed(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        receiver_->changed({{path, false, false, true}});
    }
    void lose() {
        std::lock_guard<std::mutex> lock(mutex_);
        receiver_->lost();
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = false;
        receiver_->ended();
    }
    std::vector<std::string> followed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return followed_;
    }

  private:
    mutable std::mutex mutex_;
    const std::string covered_;
    Receiver* receiver_ = nullptr;
    bool reading_ = true;
    std::vector<std::string> followed_;
};

// Two folders under the live queries' scope, one covered by a feed: a host with the feed, and
// the inotify watches it holds.
class QueryHostFeedTest : public ::testing::Test {
  protected:
    QueryHostFeedTest() {
        folder_.write("fed/old.jpg", 1);
        folder_.write("fed/deeper/old.jpg", 1);
        folder_.write("watched/old.jpg", 1);
    }
    QueryHost::Options withFeed() {
        QueryHost::Options options;
        options.changeFeed = feed_;
        return options;
    }
    int watchesAdded() const { return inotifyWatchesHeld() - before_; }

    TempFolder folder_;
    const int before_ = inotifyWatchesHeld();
    std::shared_ptr<FakeFeed> feed_ = std::make_shared<FakeFeed>(folder_.path("fed"));
    QueryHost host_{withFeed()};
};

// The covered folders take no watch, and what changes there reaches the queries through the
// feed alone; the folders it does not cover are watched as without it.
TEST_F(QueryHostFeedTest, CoveredFoldersHoldNoWatchAndTheirChangesComeThroughTheFeed) {
    QueryCrowd crowd(host_, 2, {folder_.path("fed/deeper"), folder_.root()});
    ASSERT_TRUE(crowd.gathered());
    // A scope below another adds nothing to follow.
    EXPECT_EQ(feed_->followed(), std::vector<std::string>{folder_.root()});
    // The root and "watched".
    EXPECT_EQ(watchesAdded(), 2);
    const std::string fed = folder_.write("fed/deeper/new.jpg", 1);
    feed_->feed(fed);
    const std::string watched = folder_.write("watched/new.jpg", 1);
    EXPECT_TRUE(crowd.eachSees({{fed, true}, {watched, true}}));
}

// Lost events have the queries search again, which finds what the feed did not say.
TEST_F(QueryHostFeedTest, LostEventsHaveTheQueriesSearchAgain) {
    ReportLog log;
    auto query = hostedQuery(R"(kMDItemFSName == "*.jpg")", {folder_.root()}, log);
    host_.add(query);
    ASSERT_FALSE(log.takeUntil(Kind::GatheringDone).empty());
    const std::string unsaid = folder_.write("fed/unsaid.jpg", 1);
    feed_->lose();
    EXPECT_TRUE(matchingIn(log.takeUntil(Kind::Recrawled)).count(unsaid));
    host_.remove(*query);
}

// When the feed ends, every folder is crawled again with watches, and followed by them.
TEST_F(QueryHostFeedTest, AFeedThatEndsLeavesTheFoldersToWatches) {
    QueryCrowd crowd(host_, 2, {folder_.root()});
    ASSERT_TRUE(crowd.gathered());
    ASSERT_EQ(watchesAdded(), 2);
    feed_->end();
    for (auto& log : crowd.logs) ASSERT_FALSE(log.takeUntil(Kind::Recrawled).empty());
    EXPECT_EQ(watchesAdded(), 4);
    const std::string unfed = folder_.write("fed/deeper/after.jpg", 1);
    EXPECT_TRUE(crowd.eachSees({{unfed, true}}));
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
