#!/bin/sh
# A restore of 1 GiB of files by the client, paired in each repetition with restic restoring the
# same files from a local repository just before it; prints every pair and the median of the
# client's speed over restic's. restic is needed for the comparison only, so it is installed here
# rather than by scripts/deps. The benchmark is built only when the build folder lacks it.
#
#   bench/restore_vs_restic.sh [build folder] [more benchmark flags]
#
# The default is 5 pairs (--benchmark_repetitions=N changes it); bench/headline.sh --restic runs
# this pinned beside its other figures.
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
if ! command -v restic >/dev/null 2>&1; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get install -y restic >&2
fi
program="$build/bench/bench_restore_download"
[ -x "$program" ] || cmake --build "$build" --target bench_restore_download
out=$(mktemp /tmp/tavi-restic-XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$program" --restore-mib=64 --home-mib=1024 --benchmark_filter=BM_RestoreHome \
    --benchmark_repetitions=5 --benchmark_out="$out" --benchmark_out_format=json "$@" >&2
python3 - "$out" <<'EOF'
import json, statistics, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("run_type") == "iteration" and "client_vs_restic" in b]
if not runs:
    sys.exit("no pair was measured (is restic installed?)")
print("| pair | client MB/s | restic MB/s | client / restic | client processor s | restic processor s |")
print("|---:|---:|---:|---:|---:|---:|")
for i, b in enumerate(runs, 1):
    print(f"| {i} | {b['client_MBps']:.0f} | {b['restic_MBps']:.0f} | {b['client_vs_restic']:.2f} "
          f"| {b['client_cpu_s']:.1f} | {b['restic_cpu_s']:.1f} |")
ratios = [b["client_vs_restic"] for b in runs]
faster = sum(r > 1 for r in ratios)
print(f"\nclient faster in {faster} of {len(ratios)} pairs; client / restic median "
      f"{statistics.median(ratios):.2f}, range {min(ratios):.2f} to {max(ratios):.2f}")
EOF
