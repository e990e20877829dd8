// Resident memory of the backup service during a first backup of a large tree
// of tiny files: the service in this process (with its watcher and scan-cache
// updater) against tavi-testserver on loopback, which runs as a process of its
// own and is not counted.
//
// The run goes through the full scan, the manifest sync (the server holds
// nothing yet), change detection, which writes every file's record into the
// run's to-do list on disk, then the prepare and send workers, which take the
// records back one at a time; it is cancelled once the send worker has sent
// --sent-files files (default 2,000) or --send-seconds (default 60) after
// change detection has ended: the upload goes at the bandwidth cap of 1,048,576 bit/s and the
// whole of it would take hours. The peak resident memory (VmHWM, reset just
// before the run) is read at the end of each phase; every counter is the peak
// from the start of the run up to that point, in MiB:
//   scan_mib      the full scan has finished
//   detection_mib change detection has written the records
//   workers_mib   the workers start
//   peak_mib      the cancel (after the first batches)
// baseline_mib is the resident memory just before the run (the service
// started, the tree made).
//
// Usage: bench_first_run_memory [--files=N] [--sent-files=N] [--send-seconds=N]
// (default 1,000,000 files).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "BenchSupport.h"
#include "ServiceBench.h"
#include "foundation/QVRLog.h"

namespace {

using tavi::bench::RunTimes;
using tavi::bench::statusBytes;

int gFiles = 1000000;
uint64_t gSentFiles = 2000;
uint64_t gSendSeconds = 60;
tavi::bench::ServiceBench* gBench = nullptr;

double mib(double bytes) {
    return bytes / (1 << 20);
}

void BM_FirstRunMemory(benchmark::State& state) {
    using namespace tavi;
    std::map<std::string, double> peaks;
    auto peakAt = [&peaks](const char* name) {
        return [&peaks, name] { peaks[name] = statusBytes("VmHWM"); };
    };
    std::atomic<uint64_t> sent{0};
    RunTimes::Clock::time_point sendingSince;
    auto cancelAfterSomeBatches = [&] {
        const auto sending = RunTimes::Clock::now() - sendingSince;
        if (++sent == gSentFiles || sending > std::chrono::seconds(gSendSeconds)) {
            peaks["peak"] = statusBytes("VmHWM");
            gBench->service().cancelBackup();
        }
    };
    for (auto _ : state) {
        const double baseline = statusBytes("VmRSS");
        tavi::bench::resetPeakResident();
        RunTimes run = gBench->backup({
            {QVRBackupScanFinishedNotification, peakAt("scan")},
            // Set before the workers start, which read it.
            {QVRBackupBuildBackupSetFinishedNotification,
             [&] {
                 peaks["detection"] = statusBytes("VmHWM");
                 sendingSince = RunTimes::Clock::now();
             }},
            {QVRBackupPrepareSendThreadsStartedNotification, peakAt("workers")},
            {QVRBackupSendFileFinishedNotification, cancelAfterSomeBatches},
        });
        if (!peaks.count("peak")) peaks["peak"] = statusBytes("VmHWM");
        state.SetIterationTime(run.seconds(QVRBackupFinishedNotification));
        state.counters["baseline_mib"] = mib(baseline);
        for (const auto& [name, bytes] : peaks) state.counters[name + "_mib"] = mib(bytes);
        state.counters["files"] = gFiles;
        state.counters["sent_files"] = static_cast<double>(sent.load());
        state.counters["scan_s"] = run.seconds(QVRBackupScanFinishedNotification,
                                               QVRBackupScanStartedNotification);
        state.counters["detection_s"] = run.seconds(QVRBackupBuildBackupSetFinishedNotification,
                                                    QVRBackupBuildBackupSetStartedNotification);
        state.counters["to_workers_s"] = run.seconds(QVRBackupPrepareSendThreadsStartedNotification);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (auto files = tavi::bench::takeNumberArgument(argc, argv, "files")) gFiles = int(*files);
    if (auto n = tavi::bench::takeNumberArgument(argc, argv, "sent-files")) gSentFiles = *n;
    if (auto n = tavi::bench::takeNumberArgument(argc, argv, "send-seconds")) gSendSeconds = *n;
    tavi::QVRLogSetPriority(tavi::QVRLogLevelWarning);
    tavi::bench::pretendTheUserIsAway();
    {
        tavi::bench::ServiceBench bench;
        gBench = &bench;
        std::fprintf(stderr, "setup: %.1f s\n", bench.setUp(gFiles, false));
        tavi::bench::runBenchmark("BM_FirstRunMemory", BM_FirstRunMemory, 1, argc, argv);
        gBench = nullptr;
    }
    return 0;
}
