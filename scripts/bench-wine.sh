#!/usr/bin/env bash
# PNG decoding through the exports against raw libpng on three builds: x86-64
# Linux, the 32-bit Windows DLL under Wine and the 64-bit one under wine64.
# bench/png_pair_bench.cpp (ktImage and libpng in turn in every round, pixels
# compared) runs on the Linux bench's PNG inputs (photo RGB, photo RGBA,
# screen RGB, palette screen; 1920x1080 and 512x512); the table gives each
# build's ratio ktImage / raw libpng, the median over the runs and the range,
# then the MPix/s of each, and ktImage's time per decode beside what fresh
# pages for the own read path's buffers cost on that build.
#
#   scripts/bench-wine.sh
#
# The Windows builds use the dependency prefixes and Wine prefixes of
# scripts/test-platforms.sh (build-win32/, build-win64/: built there when
# missing or out of date) and build in Release into build-win32-bench/ and
# build-win64-bench/; the Linux one is build-bench/ (as scripts/bench.sh).
# Not part of CI.
# Environment: RUNS (default 3; the builds take turns in each run), REPS
# repetitions per run (default 5), MIN_TIME seconds per repetition (default
# 0.25), KTIMAGE_BENCH_DATA the input cache folder (default
# /tmp/ktimage-bench-inputs), KT_JOBS the builds' parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
KT_PLATFORMS_LIB=1
# shellcheck source=scripts/test-platforms.sh
source scripts/test-platforms.sh win32 win64
command -v python3 >/dev/null || kt_install_packages python3

out=$root/build-bench/wine-results
mkdir -p "$out"
cases=(png-rgb/photo/1920x1080 png-rgba/photo/1920x1080 png-rgb/flat/1920x1080 png-pal/flat/1920x1080
  png-rgb/photo/512x512 png-rgba/photo/512x512 png-rgb/flat/512x512 png-pal/flat/512x512)

echo "== x86-64 Linux (build-bench, Release)"
kt_install_deps
quiet bench-wine-linux.log cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release \
  -DKTIMAGE_BUILD_BENCH=ON -DKTIMAGE_BUILD_TESTS=OFF
quiet bench-wine-linux-build.log cmake --build build-bench -j"$jobs" --target ktimage_bench png_pair_bench

echo "== inputs (${KTIMAGE_BENCH_DATA:-/tmp/ktimage-bench-inputs})"
: >"$out/inputs.tsv"
for c in "${cases[@]}"; do build-bench/bench/ktimage_bench --generate="$c" >>"$out/inputs.tsv"; done
linux_args=() win_args=()
while IFS=$'\t' read -r name path; do
  linux_args+=("$name=$path")
  win_args+=("$name=Z:${path//\//\\}")
done <"$out/inputs.tsv"
[ ${#linux_args[@]} -eq ${#cases[@]} ] || { echo "inputs missing (see $out/inputs.tsv)" >&2; exit 1; }

for arch in win32 win64; do
  win_arch "$arch"
  echo "== $arch (build-$arch-bench, Release)"
  quiet "$arch-install.log" win_install
  win_deps
  quiet "bench-wine-$arch.log" cmake -S . -B "build-$arch-bench" -DCMAKE_TOOLCHAIN_FILE="$win_toolchain" \
    -DKTIMAGE_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DKTIMAGE_BUILD_TESTS=OFF \
    -DKTIMAGE_BUILD_BENCH=ON -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$root/build-$arch-bench"
  quiet "bench-wine-$arch-build.log" cmake --build "build-$arch-bench" -j"$jobs" --target png_pair_bench
done

bench_args=(--reps="${REPS:-5}" --min-time="${MIN_TIME:-0.25}")
# run_build NAME RUN: one run of one build, its rows prefixed by build and run.
run_build() {
  local rows
  case $1 in
    linux) rows=$(build-bench/bench/png_pair_bench "${bench_args[@]}" "${linux_args[@]}") ;;
    win32|win64)
      win_arch "$1"
      wine_start
      rows=$(wine "$root/build-$1-bench/png_pair_bench.exe" "${bench_args[@]}" "${win_args[@]}" | tr -d '\r') ||
        { wineserver -k || true; return 1; }
      wineserver -k || true
      ;;
  esac
  echo "$rows" | sed -n "2,\$s/^/$1\t$2\t/p" >>"$out/rows.tsv"
}

: >"$out/rows.tsv"
for run in $(seq "${RUNS:-3}"); do
  for b in linux win32 win64; do
    echo "== run $run: $b"
    run_build "$b" "$run"
  done
done

echo
python3 - "$out/rows.tsv" "${cases[@]}" <<'EOF' | tee "$out/table.md"
import statistics, sys
rows, cases = sys.argv[1], sys.argv[2:]
builds = [("linux", "x86-64 Linux"), ("win32", "win32 (Wine)"), ("win64", "win64 (Wine)")]
data = {}
for line in open(rows):
    b, run, case, w, h, kt, raw, ratio, lo, hi, kt_ms, pages_ms = line.rstrip("\n").split("\t")
    data.setdefault((b, case), []).append(
        (float(ratio), float(kt), float(raw), float(kt_ms), float(pages_ms)))
def cell(values):
    if not values:
        return "-"
    m = statistics.median(values)
    return f"{m:.2f} ({min(values):.2f}-{max(values):.2f})" if len(values) > 1 else f"{m:.2f}"
print("ktImage / raw libpng, MPix/s ratio: median over runs (lowest-highest run)\n")
print("| input | " + " | ".join(n for _, n in builds) + " |")
print("| --- |" + " --- |" * len(builds))
for c in cases:
    print(f"| {c} | " + " | ".join(cell([r[0] for r in data.get((b, c), [])]) for b, _ in builds) + " |")
def medians(title, fmt, first, second):
    print(title + "\n")
    print("| input | " + " | ".join(n for _, n in builds) + " |")
    print("| --- |" + " --- |" * len(builds))
    for c in cases:
        cells = []
        for b, _ in builds:
            v = data.get((b, c), [])
            cells.append(fmt.format(statistics.median(r[first] for r in v),
                                    statistics.median(r[second] for r in v)) if v else "-")
        print(f"| {c} | " + " | ".join(cells) + " |")
medians("\nMPix/s, ktImage / raw libpng (medians over runs)", "{:.0f} / {:.0f}", 1, 2)
medians("\nms per ktImage decode / ms for malloc, touch and free of the own path's buffers"
        " (medians over runs)", "{:.2f} / {:.2f}", 3, 4)
EOF
echo
echo "(table saved in $out/table.md, rows in $out/rows.tsv)"
