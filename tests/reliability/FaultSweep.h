#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/FaultInjectionVfs.h"

namespace tavi {

// Runs one database write path against a failing disk at every point: the operation is run once
// to count the writes, syncs and truncations it makes on its database (and at closing), then
// once for each of those calls failing, for each fault (I/O error, disk full), each failing
// once and staying broken. Every case starts from a copy of the same database and checks, with
// GoogleTest expectations:
// - the failing call was reached;
// - the file passes SQLite's integrity check once the disk works again;
// - a reported success left exactly the new content, and a reported failure the old or the
//   new one, as far as the operation is all or nothing;
// - the operation then reaches the new content: with the same objects after a passing fault
//   (a long-running program carries on), with objects opened anew after a lasting one.
// Each case runs under a TAVI_ROOT of its own (tests/support/TestFiles.h), so scenarios that go
// through the application-support folder find their copy there.
class FaultSweep {
  public:
    // One write path, driven by the sweep. Called on the sweep's thread.
    class Scenario {
      public:
        virtual ~Scenario() = default;
        // The name of the database file the operation writes ("cache.db").
        virtual std::string fileName() const = 0;
        // Where that file is under the current TAVI_ROOT `root`.
        virtual std::string databasePath(const std::string& root) const;
        // Queries whose rows are the content compared (columns with the time of day left out).
        virtual std::vector<std::string> contentQueries() const = 0;
        // Leaves under `root` the database as it is before the operation, closed.
        virtual void makeOldState(const std::string& root) = 0;
        // Opens the product's objects on the database under `root`; a fatal failure (ASSERT)
        // ends the sweep.
        virtual void open(const std::string& root) = 0;
        // The operation on the open objects: false or an exception is a reported failure.
        virtual bool run() = 0;
        // Drops the product's objects, closing their connections.
        virtual void close() = 0;
        // What a failed operation may leave behind.
        enum class Atomicity {
            Whole,      // the old content or the new one
            EachQuery,  // for each content query its old rows or its new ones
            None,       // anything consistent: the operation must report the failure
        };
        virtual Atomicity atomicity() const { return Atomicity::Whole; }
    };

    // Opening a file of an earlier release, which the opening upgrades: the old state is the
    // earlier schema and rows, the operation opens the file and answers whether it could.
    class UpgradeScenario : public Scenario {
      public:
        UpgradeScenario(std::string fileName, std::vector<std::string> earlierFile)
            : fileName_(std::move(fileName)), earlierFile_(std::move(earlierFile)) {}
        std::string fileName() const override { return fileName_; }
        void makeOldState(const std::string& root) override;
        void open(const std::string& root) override { path_ = databasePath(root); }
        bool run() override { return openAndUpgrade(path_); }
        void close() override {}

      protected:
        virtual bool openAndUpgrade(const std::string& path) = 0;

      private:
        std::string fileName_;
        std::vector<std::string> earlierFile_;  // the statements that make the earlier file
        std::string path_;
    };

    struct Summary {
        int writes = 0;  // calls of one clean run, closing included
        int cases = 0;   // faulted runs
    };

    explicit FaultSweep(Scenario& scenario);
    Summary run();
    // Runs the sweep of `scenario` and prints its figures under `label` (for the README).
    static void sweep(const std::string& label, Scenario& scenario);

  private:
    using Rows = std::vector<std::string>;
    using Content = std::vector<Rows>;  // one sorted list per content query

    void runCase(const std::string& oldRoot, int index, FaultInjectionVfs::Fault fault,
                 FaultInjectionVfs::Persistence persistence);
    // Runs the operation, answering false for an exception too.
    bool attempt();
    // Sorted rows of the content queries, read after the integrity check.
    Content contentAt(const std::string& root) const;
    // A failure left what the operation's atomicity allows.
    bool allowedAfterFailure(const Content& after) const;
    static void copyRoot(const std::string& from, const std::string& to);

    Scenario& scenario_;
    FaultInjectionVfs& vfs_;
    Content old_;
    Content new_;
};

}  // namespace tavi
