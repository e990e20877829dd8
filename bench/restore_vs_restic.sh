#!/bin/sh
# A restore of 1 GiB of files by the client, paired in each run with restic restoring the same
# files from a local repository. restic is needed for the comparison only, so it is installed
# here rather than by scripts/deps.
#
#   bench/restore_vs_restic.sh [build folder] [more benchmark flags]
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
if ! command -v restic >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get install -y restic
fi
cmake --build "$build" --target bench_restore_download
exec "$build/bench/bench_restore_download" --restore-mib=64 --home-mib=1024 \
    --benchmark_filter=BM_RestoreHome --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true "$@"
