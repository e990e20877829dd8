#!/usr/bin/env bash
# The headline figures: every headline benchmark of a Release build, one after the other, each
# pinned to four cores, repeated for a median and a range, with the load average (1 minute) read
# before and after each. Prints a Markdown table that docs/PERFORMANCE.md takes as it is.
#
#   bench/headline.sh BUILD [--files=N] [--restic] [--out=FOLDER]
#
# BUILD is a Release build folder with the benchmarks built; this script builds nothing:
#   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build-release tavi-testserver $(ninja -C build-release -t targets | grep -o '^bench_[a-z_]*')
# N files (200,000 by default; 1,000,000 for the large run, which takes longer). --restic adds the
# restore of 1 GiB beside restic (bench/restore_vs_restic.sh, about ten minutes more). FOLDER
# keeps each benchmark's JSON and output (a new folder under /tmp by default). TAVI_BENCH_CPUS
# changes the cores (4-7).
set -euo pipefail

usage() {
    echo "usage: bench/headline.sh BUILD [--files=N] [--restic] [--out=FOLDER]" >&2
    exit 2
}
[[ $# -ge 1 ]] || usage
build=$1
shift
files=200000
restic=0
out=""
for arg in "$@"; do
    case $arg in
        --files=*) files=${arg#--files=} ;;
        --restic) restic=1 ;;
        --out=*) out=${arg#--out=} ;;
        *) usage ;;
    esac
done
bench="$build/bench"
cpus=${TAVI_BENCH_CPUS:-4-7}
here=$(cd "$(dirname "$0")" && pwd)
if ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "$build is not a Release build folder" >&2
    exit 2
fi
[[ -n $out ]] || out=$(mktemp -d /tmp/tavi-headline-XXXXXX)
mkdir -p "$out"
: >"$out/runs"

load() { cut -d' ' -f1 /proc/loadavg; }

# run NAME PROGRAM [ARGS...]: one invocation, pinned; its JSON in $out/NAME.json.
run() {
    local name=$1 program=$2
    shift 2
    if [[ ! -x $bench/$program ]]; then
        echo "$name skipped - $program not built" >>"$out/runs"
        echo "$name: skipped, $bench/$program is not built" >&2
        return
    fi
    echo "$name: $program $*" >&2
    local before after
    before=$(load)
    taskset -c "$cpus" "$bench/$program" "$@" --benchmark_out="$out/$name.json" \
        --benchmark_out_format=json >"$out/$name.log" 2>&1 ||
        { echo "$name failed; see $out/$name.log" >&2; exit 1; }
    after=$(load)
    echo "$name $before $after" >>"$out/runs"
}

started=$(date +%s)
run detection bench_change_detection --files="$files" --benchmark_repetitions=5 \
    --benchmark_filter='BM_(ChangeDetection|WholeComparison)'
run detection_sets bench_change_detection --files="$files" --default-sets=1 \
    --benchmark_repetitions=5 --benchmark_filter='BM_ChangeDetection'
run unchanged bench_unchanged_run --files="$files" --runs=5 --benchmark_repetitions=3
run unchanged_sets bench_unchanged_run --files="$files" --default-sets=1 --runs=5 \
    --benchmark_repetitions=3
run scan bench_churn_full_scan --files="$files" --benchmark_filter=BM_ScanBesideFind \
    --benchmark_repetitions=5
run chain bench_prepare_chain --benchmark_repetitions=5
# A first run happens once a process: one invocation a repetition.
for i in 1 2 3; do
    run "memory_$i" bench_first_run_memory --files="$files"
done
run selection bench_selection_tree --benchmark_repetitions=5
if ((restic)); then
    before=$(load)
    taskset -c "$cpus" "$here/restore_vs_restic.sh" "$build" >"$out/restic.md" 2>"$out/restic.log" ||
        { echo "the restore beside restic failed; see $out/restic.log" >&2; exit 1; }
    echo "restic $before $(load)" >>"$out/runs"
fi
minutes=$((($(date +%s) - started + 59) / 60))

python3 - "$out" "$files" "$cpus" "$minutes" "$(nproc)" <<'EOF'
import glob, json, os, re, statistics, sys

out, files, cpus, minutes, cores = sys.argv[1:]
files = int(files)
loads, skipped = {}, []
for line in open(os.path.join(out, "runs")):
    words = line.split()
    if words[1] == "skipped":
        skipped.append(" ".join(words))
    else:
        loads[words[0]] = (float(words[1]), float(words[2]))

def repetitions(name, benchmark):
    """The repetitions of one benchmark, from one JSON or from the invocations name_1, name_2..."""
    paths = sorted(glob.glob(os.path.join(out, name + ".json")) +
                   glob.glob(os.path.join(out, name + "_[0-9].json")))
    found = []
    for path in paths:
        for b in json.load(open(path))["benchmarks"]:
            run = b.get("run_name", b["name"])
            if b.get("run_type") == "iteration" and (run == benchmark or run.startswith(benchmark + "/")):
                found.append(b)
    return found

def load_of(name):
    keys = [k for k in loads if k == name or re.fullmatch(re.escape(name) + r"_\d+", k)]
    values = [v for k in keys for v in loads[k]]
    return f"{min(values):.1f} to {max(values):.1f}" if values else ""

rows = []
def row(measure, name, benchmark, value, unit, scale=1.0, digits=2, short=False, cpu=None):
    """One measure; `short` ones make README's table too; `cpu` gives the processor time beside
    a wall time."""
    runs = repetitions(name, benchmark)
    if not runs:
        return
    values = [value(b) * scale for b in runs]
    f = lambda v: f"{v:,.{digits}f}"
    processor = f"{f(statistics.median([cpu(b) * scale for b in runs]))} {unit}" if cpu else ""
    rows.append((short, measure, f"{f(statistics.median(values))} {unit}",
                 f"{f(min(values))} to {f(max(values))}", processor, str(len(values)),
                 load_of(name)))

unit = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}
seconds = lambda b: b["real_time"] / unit[b["time_unit"]]
cpu = lambda b: b["cpu_time"] / unit[b["time_unit"]]
counter = lambda key: (lambda b: b[key])
n = f"{files:,}"
row(f"change detection, {n} files, nothing dirty", "detection",
    "BM_ChangeDetection/dirty_percent:0", seconds, "ms", 1e3, short=True, cpu=cpu)
row(f"change detection, {n} files, 1% dirty", "detection",
    "BM_ChangeDetection/dirty_percent:1", seconds, "ms", 1e3, 1, short=True, cpu=cpu)
row(f"change detection, {n} files, 90% in the default sets, nothing dirty", "detection_sets",
    "BM_ChangeDetection/dirty_percent:0", seconds, "ms", 1e3, cpu=cpu)
row(f"change detection, the same, 1% dirty", "detection_sets",
    "BM_ChangeDetection/dirty_percent:1", seconds, "ms", 1e3, 1, cpu=cpu)
row(f"whole comparison, {n} files, nothing dirty", "detection",
    "BM_WholeComparison/dirty_percent:0", seconds, "ms", 1e3, 0, short=True, cpu=cpu)
row(f"whole comparison, {n} files, 1% dirty", "detection",
    "BM_WholeComparison/dirty_percent:1", seconds, "ms", 1e3, 0, cpu=cpu)
for name, label in (("unchanged", ""), ("unchanged_sets", ", 90% in the default sets")):
    row(f"unchanged run, {n} files{label}, start to finish (mean of 5 runs)", name,
        "BM_UnchangedRun", seconds, "s", 1, 3)
    row(f"unchanged run, {n} files{label}, processor time, every thread", name,
        "BM_UnchangedRun", counter("cpu_s"), "s", 1, 3, short=True)
    row(f"unchanged run, {n} files{label}, change detection", name,
        "BM_UnchangedRun", counter("change_detection_s"), "ms", 1e3, 1)
scan = "BM_ScanBesideFind"
row(f"full scan, {n} files, into an empty cache.db", "scan", scan, counter("scan_s"), "s")
row(f"warm find over the same tree", "scan", scan, counter("find_s"), "s")
row(f"full scan / find, wall", "scan", scan, counter("wall_ratio"), "x", 1, 2, short=True)
row(f"full scan / find, processor", "scan", scan, counter("cpu_ratio"), "x", 1, 2)
chain = "BM_PrepareChain"
row("prepare chain, 256 MiB", "chain", chain, counter("bytes_per_second"), "MB/s", 1e-6, 0)
row("libcrypto's one-block call, paired", "chain", chain, counter("reference_mb_s"), "MB/s", 1, 0)
row("prepare chain / one-block call, each pair", "chain", chain, counter("share_of_raw"), "x",
    short=True)
row("the same in processor time, each thread's own", "chain", chain,
    counter("thread_share_of_raw"), "x")
memory = "BM_FirstRunMemory"
row(f"first backup of {n} files, peak resident at the cancel (one run a process)", "memory",
    memory, counter("peak_mib"), "MiB", 1, 1, short=True)
# Whatever the selection-tree benchmark names its parts.
for path in glob.glob(os.path.join(out, "selection.json")):
    names = dict.fromkeys(b.get("run_name", b["name"]) for b in json.load(open(path))["benchmarks"]
                          if b.get("run_type") == "iteration")
    for name in names:
        row(f"selection tree loaded, built and freed ({name}), processor time", "selection", name,
            cpu, "ms", 1e3, 1)

conditions = (f"Release build, each benchmark alone, pinned with `taskset -c {cpus}` on a "
              f"{cores}-core machine")
print(f"For README.md ({conditions}; medians, the range in brackets):\n")
print("| measure | median (range) | load |")
print("|---|---:|---:|")
for short, measure, median, spread, processor, count, load in rows:
    if short:
        print(f"| {measure} | {median} ({spread}) | {load} |")
print(f"\nFor docs/PERFORMANCE.md ({conditions}; {minutes} minutes in all):\n")
print("| measure | median | range | processor, median | repetitions | load before/after |")
print("|---|---:|---:|---:|---:|---:|")
for r in rows:
    print("| " + " | ".join(r[1:]) + " |")
for s in skipped:
    print(f"\n{s}")
restic = os.path.join(out, "restic.md")
if os.path.exists(restic):
    a, b = loads.get("restic", (0, 0))
    print(f"\nThe restore of 1 GiB of files beside restic, load {a:.1f} before, {b:.1f} after:\n")
    print(open(restic).read().rstrip())
EOF
