// A backup of a tree in which nothing changed, with the watcher and the
// scan-cache updater running: the service in this process, from startBackup to
// the finished notification, against tavi-testserver on loopback.
//
// Setup (not measured): the tree is generated, the server is seeded with a
// version of every file as it is on disk and cache.db with the identity of each
// file's read, as a first backup leaves them (a real one would take hours at the
// bandwidth cap of 1,048,576 bit/s, which no setting lifts), and a first run does
// the full scan, downloads and imports that manifest, finds every file unchanged
// (the setup fails when it reads any) and sends the category map. Each measured
// run then is a genuine "nothing changed" run: no scan, the manifest-hash round
// trip, change detection over the whole catalogue, and one batch holding only the
// unchanged category map.
//
// rss_mib is the process's resident memory before the measured runs and peak_rss_mib its peak
// during them, in MiB.
//
// Counters (seconds, means over the runs; full_scans and files_to_prepare are means too, and 0
// in a clean measurement): total; the parts that wait on the
// servers: manifest_hash (the storage server's hash round trip), send (the
// prepare and send workers: one batch round trip for the category map) and
// account (the account service's machine_get_info and get_config, timed apart
// right after the runs, since the run posts nothing around them); client = total
// less those three; cpu (processor time of the whole process, every thread,
// during the run); and the stretches between the run's notifications:
// before_hash (from the start to the hash request: the scan cache's tidying,
// the key, the registration), before_detection, change_detection, to_workers
// (the sort of the records) and after_workers (history and clean-up).
//
// Usage: bench_unchanged_run [--files=N] [--runs=N] [--default-sets=1] [--log=1]
//        [benchmark flags]
// (default 200,000 files, 5 runs). --default-sets=1 puts nine files in ten into the default
// backup sets, as in a person's home (ServiceBench::putMostFilesInTheDefaultSets).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>

#include "BenchSupport.h"
#include "ServiceBench.h"
#include "backup/RunAccount.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRLog.h"
#include "transfer/VeskClient.h"

namespace {

using tavi::bench::RunTimes;

int gFiles = 200000;
int gRuns = 5;
bool gDefaultSets = false;
tavi::bench::ServiceBench* gBench = nullptr;

double processSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The account-service calls of a run's registration step, made as the run makes them.
double accountServiceSeconds() {
    auto config = tavi::Configuration::configuration();
    tavi::RunAccount account;
    account.username = *config->username();
    account.password = *config->password();
    account.machineId = config->machineId();
    account.machineName = config->machineName();
    account.machineSIDHash = config->machineSIDHash();
    account.machineMACHash = config->machineMACHash();
    account.veskURL = config->veskURL();
    account.deployment = tavi::DeploymentSettings::current();
    const auto start = RunTimes::Clock::now();
    auto vesk = account.veskClient();
    if (vesk->machineGetInfo()) return -1;
    vesk->getConfig();
    return std::chrono::duration<double>(RunTimes::Clock::now() - start).count();
}

// Stretches of a run between two notifications (nothing: the start), summed into counters.
struct Stretch {
    const char* counter;
    const char* to;
    const char* from;
};
const Stretch kStretches[] = {
    {"total_s", tavi::QVRBackupFinishedNotification, nullptr},
    {"manifest_hash_s", tavi::QVRBackupGetManifestHashFinishedNotification,
     tavi::QVRBackupGetManifestHashStartedNotification},
    {"send_s", tavi::QVRBackupPrepareSendThreadsFinishedNotification,
     tavi::QVRBackupPrepareSendThreadsStartedNotification},
    {"change_detection_s", tavi::QVRBackupBuildBackupSetFinishedNotification,
     tavi::QVRBackupBuildBackupSetStartedNotification},
    {"before_hash_s", tavi::QVRBackupGetManifestHashStartedNotification, nullptr},
    {"before_detection_s", tavi::QVRBackupBuildBackupSetStartedNotification,
     tavi::QVRBackupGetManifestHashFinishedNotification},
    {"to_workers_s", tavi::QVRBackupPrepareSendThreadsStartedNotification,
     tavi::QVRBackupBuildBackupSetFinishedNotification},
    {"after_workers_s", tavi::QVRBackupFinishedNotification,
     tavi::QVRBackupPrepareSendThreadsFinishedNotification},
};

void BM_UnchangedRun(benchmark::State& state) {
    std::map<std::string, double> sums;
    state.counters["rss_mib"] = tavi::bench::statusBytes("VmRSS") / 1048576;
    tavi::bench::resetPeakResident();
    for (auto _ : state) {
        const double cpuBefore = processSeconds();
        RunTimes run = gBench->backup();
        sums["cpu_s"] += processSeconds() - cpuBefore;
        if (run.error) state.SkipWithError(run.error->message().c_str());
        // 0 in a run that found nothing changed.
        sums["files_to_prepare"] += static_cast<double>(run.totals.filesToPrepare);
        // 0 too, unless the watcher lost events (its queue overflows on a busy machine) and
        // asked for a full scan: such a run measures the scan, not an unchanged run.
        sums["full_scans"] +=
            static_cast<double>(run.posted.count(tavi::QVRBackupScanStartedNotification));
        for (const Stretch& stretch : kStretches) {
            sums[stretch.counter] += run.seconds(stretch.to, stretch.from);
        }
        state.SetIterationTime(run.seconds(tavi::QVRBackupFinishedNotification));
    }
    // The peak of the whole process (service, watcher, updater) over the measured runs.
    state.counters["peak_rss_mib"] = tavi::bench::statusBytes("VmHWM") / 1048576;
    const double runs = static_cast<double>(state.iterations());
    for (const auto& [counter, sum] : sums) state.counters[counter] = sum / runs;
    double account = 0;
    for (int i = 0; i < 3; ++i) account += accountServiceSeconds() / 3;
    state.counters["account_s"] = account;
    state.counters["client_s"] =
        (sums["total_s"] - sums["manifest_hash_s"] - sums["send_s"]) / runs - account;
    state.counters["files"] = gFiles;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto files = tavi::bench::takeNumberArgument(argc, argv, "files")) gFiles = int(*files);
    if (auto runs = tavi::bench::takeNumberArgument(argc, argv, "runs")) gRuns = int(*runs);
    gDefaultSets = tavi::bench::takeNumberArgument(argc, argv, "default-sets").value_or(0) != 0;
    // --log=1 keeps the run's log (with its times) on standard error.
    if (tavi::bench::takeNumberArgument(argc, argv, "log").value_or(0) == 0) {
        tavi::QVRLogSetPriority(tavi::QVRLogLevelWarning);
    }
    tavi::bench::pretendTheUserIsAway();
    {
        tavi::bench::ServiceBench bench;
        gBench = &bench;
        if (gDefaultSets) bench.putMostFilesInTheDefaultSets();
        const double setUp = bench.setUp(gFiles, true);
        RunTimes first = bench.backup();
        std::fprintf(stderr, "setup: %.1f s, then the first run %.1f s (%s)\n", setUp,
                     first.seconds(tavi::QVRBackupFinishedNotification),
                     first.error ? first.error->message().c_str() : "succeeded");
        if (first.error) return 1;
        // Seeded as a first backup leaves the server and cache.db, the tree is unchanged.
        if (first.totals.filesToPrepare != 0) {
            std::fprintf(stderr, "the first run found %llu files to read: the setup is no unchanged tree\n",
                         static_cast<unsigned long long>(first.totals.filesToPrepare));
            return 1;
        }
        tavi::bench::runBenchmark("BM_UnchangedRun", BM_UnchangedRun, gRuns, argc, argv);
        gBench = nullptr;
    }
    return 0;
}
