/*
 * Checks that one database write path either completes or leaves an allowed state when the disk
 * fails at any point. run builds the old state once, copies it to a clean root and runs the
 * scenario with the fault-injection VFS watching the file, which counts its calls and yields new_.
 * It then calls runCase for each fault, persistence and call index. runCase runs from a fresh copy
 * with that call armed to fail, then compares what is left against old_ and new_ and retries. old_
 * and new_ are set by run before any case uses them, and contentAt reads every state through the
 * same sorted queries.
 */
#include "reliability/FaultSweep.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "foundation/SQLiteDatabase.h"
#include "support/TestFiles.h"

namespace tavi {

namespace {

using Fault = FaultInjectionVfs::Fault;
using Persistence = FaultInjectionVfs::Persistence;

// Only used in trace messages: every fault other than DiskFull is labelled an I/O error.
const char* nameOf(Fault fault) {
    return fault == Fault::DiskFull ? "disk full" : "I/O error";
}

const char* nameOf(Persistence persistence) {
    return persistence == Persistence::Sticky ? "lasting" : "once";
}

// A row as text, NULL told apart from the text "NULL".
std::string rowText(sqlite3_stmt* statement) {
    // Columns are joined with '|', so a row of the text "a" and a NULL gives "a|<null>".
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        if (column > 0) row += '|';
        if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
            row += "<null>";
        } else {
            row += reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        }
    }
    return row;
}

using Connection = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

}  // namespace

// Default layout: root "/tmp/r" and file "cache.db" give "/tmp/r/cache.db"; scenarios keeping
// their file in a subfolder override this.
std::string FaultSweep::Scenario::databasePath(const std::string& root) const {
    return root + "/" + fileName();
}

// The earlier statements run in their listed order on a fresh file, and the connection is released
// when `earlier` leaves scope.
void FaultSweep::UpgradeScenario::makeOldState(const std::string& root) {
    SQLiteDatabase earlier;
    earlier.open(databasePath(root));
    for (const std::string& sql : earlierFile_) earlier.executeUpdate(sql);
}

FaultSweep::FaultSweep(Scenario& scenario)
    : scenario_(scenario), vfs_(FaultInjectionVfs::install()) {}

FaultSweep::Summary FaultSweep::run() {
    Summary summary;
    // Kept for the whole run, because every case copies its database from this root.
    ScopedTaviRoot oldState;
    scenario_.makeOldState(oldState.path());
    old_ = contentAt(oldState.path());
    {
        // The clean run works on a copy so the old state stays untouched for the cases.
        ScopedTaviRoot clean;
        copyRoot(oldState.path(), clean.path());
        scenario_.open(clean.path());
        // A fatal failure in open returns zero writes and zero cases.
        if (testing::Test::HasFatalFailure()) return summary;
        // Counting starts after open, so opening calls are not counted, and stops after close, so
        // closing's calls are.
        vfs_.watch(scenario_.fileName());
        const bool done = attempt();
        scenario_.close();
        vfs_.stop();
        summary.writes = vfs_.calls();
        EXPECT_TRUE(done) << "the operation fails without a fault";
        new_ = contentAt(clean.path());
    }
    // If the operation changed nothing the sweep can see, old and new content are equal and the
    // checks below could not tell them apart.
    EXPECT_NE(old_, new_) << "the operation changes nothing the sweep can see";
    EXPECT_GT(summary.writes, 0) << "no write reached " << scenario_.fileName();
    for (Fault fault : {Fault::IoError, Fault::DiskFull}) {
        for (Persistence persistence : {Persistence::Once, Persistence::Sticky}) {
            // Every counted call is failed once per combination, so a clean run of 6 calls gives 2
            // × 2 × 6 = 24 cases.
            for (int index = 1; index <= summary.writes; ++index) {
                runCase(oldState.path(), index, fault, persistence);
                ++summary.cases;
                // A scenario that could not open its objects cannot go on.
                if (testing::Test::HasFatalFailure()) return summary;
            }
        }
    }
    return summary;
}

void FaultSweep::runCase(const std::string& oldRoot, int index, Fault fault,
                         Persistence persistence) {
    SCOPED_TRACE(testing::Message() << scenario_.fileName() << ": " << nameOf(fault) << " ("
                                    << nameOf(persistence) << ") at write " << index);
    // A fresh root per case keeps one case's damage out of the next.
    ScopedTaviRoot root;
    copyRoot(oldRoot, root.path());
    scenario_.open(root.path());
    if (testing::Test::HasFatalFailure()) return;
    vfs_.arm(scenario_.fileName(), index, fault, persistence);
    const bool done = attempt();
    // A disk that stays broken is still broken while the program closes its files; a passing
    // fault that the operation did not reach falls on the closing.
    const bool open = persistence == Persistence::Once && vfs_.fired();
    if (!open) scenario_.close();
    // Read after closing, so a fault that lands on the closing counts as reached.
    const bool fired = vfs_.fired();
    vfs_.stop();
    EXPECT_TRUE(fired) << "the run made fewer writes than the clean one";

    // Read after stop, with the disk working again, so the integrity check sees the file as the
    // program left it.
    const Content after = contentAt(root.path());
    if (done) {
        EXPECT_EQ(after, new_) << "success reported without the new content";
    } else {
        EXPECT_TRUE(allowedAfterFailure(after)) << "a failure left a mix of old and new";
    }
    // Example: a passing fault that fired during the operation leaves the objects open, so the
    // retry uses them and then closes; after a lasting fault they are opened again first.
    if (after != new_) {
        // The program goes on with its objects after a passing fault, and starts again after
        // a lasting one.
        if (!open) scenario_.open(root.path());
        if (testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(attempt()) << "the operation fails on a working disk";
        scenario_.close();
        EXPECT_EQ(contentAt(root.path()), new_) << "the retry did not reach the new content";
    } else if (open) {
        scenario_.close();
    }
}

void FaultSweep::sweep(const std::string& label, Scenario& scenario) {
    SCOPED_TRACE(label);
    const Summary summary = FaultSweep(scenario).run();
    std::printf("[  SWEEP   ] %s: %d cases over %d writes\n", label.c_str(), summary.cases,
                summary.writes);
}

// Only std::exception is turned into false; any other thrown type leaves this method.
bool FaultSweep::attempt() {
    try {
        return scenario_.run();
    } catch (const std::exception&) {
        return false;
    }
}

FaultSweep::Content FaultSweep::contentAt(const std::string& root) const {
    const std::string path = scenario_.databasePath(root);
    sqlite3* handle = nullptr;
    // Through the shim, which counts nothing now and spares the checks the syncs.
    const int opened =
        sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, FaultInjectionVfs::kName);
    // Owns the handle on every return path, including a failed open.
    Connection connection(handle, sqlite3_close);
    if (opened != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errstr(opened);
        return {};
    }
    auto collect = [&](const std::string& sql) {
        Rows rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
            return rows;
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) rows.push_back(rowText(statement));
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
        sqlite3_finalize(statement);
        // Sorting makes the comparison independent of the order the query returns rows in.
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    // A sound file gives exactly one row, "ok"; any other rows are reported as a failure.
    EXPECT_EQ(collect("PRAGMA integrity_check"), Rows{"ok"}) << path;
    Content content;
    for (const std::string& sql : scenario_.contentQueries()) content.push_back(collect(sql));
    return content;
}

bool FaultSweep::allowedAfterFailure(const Content& after) const {
    switch (scenario_.atomicity()) {
        case Scenario::Atomicity::Whole:
            return after == old_ || after == new_;
        case Scenario::Atomicity::EachQuery:
            // EachQuery example: query 0 matching new_ and query 1 matching old_ is allowed; a
            // query matching neither is not.
            for (size_t query = 0; query < after.size(); ++query) {
                if (after[query] != old_[query] && after[query] != new_[query]) return false;
            }
            return after.size() == old_.size();
        case Scenario::Atomicity::None:
            return true;
    }
    // Reached only for a value outside the listed enumerators.
    return false;
}

// Recursive and overwriting, so the whole tree under `from` is copied into `to`.
void FaultSweep::copyRoot(const std::string& from, const std::string& to) {
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
}

}  // namespace tavi
