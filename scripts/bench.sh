#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/), generates the inputs,
# runs every benchmark with interleaved repetitions, measures peak memory per
# decode case in a process of its own, and prints the tables with the ratios
# to the raw libraries and PASS/FAIL per target.
#
#   scripts/bench.sh [google benchmark flags, e.g. --benchmark_filter=jpeg]
#
# Then WebP players at a host's scale (bench/webp_players.cpp): open time
# for 50k and 200k tiny frames and heap held per player (WEBP_PLAYERS=0
# skips it).
#
# Environment: REPETITIONS (default 5), MIN_TIME seconds per repetition
# (default 0.1), PAIR_MIN_TIME the same for the paired rows (default 0.25),
# RSS=0 skips the memory runs, RSS_FILTER (grep -E) picks the
# memory cases, KTIMAGE_BENCH_DATA is the input cache folder
# (default /tmp/ktimage-bench-inputs), JOBS the build's parallelism,
# KTIMAGE_WUFFS_C a Wuffs release .c file for the optional Wuffs rows.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kt_install_deps
command -v python3 >/dev/null || kt_install_packages python3

build=build-bench
out=$build/results
jobs=${JOBS:-4}
mkdir -p "$out"

echo "== build (Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKTIMAGE_BUILD_BENCH=ON \
  -DKTIMAGE_BUILD_TESTS=OFF -DKTIMAGE_WUFFS_C="${KTIMAGE_WUFFS_C:-}" >/dev/null
cmake --build "$build" -j"$jobs" --target ktimage_bench webp_players
bench=$build/bench/ktimage_bench

echo "== inputs (${KTIMAGE_BENCH_DATA:-/tmp/ktimage-bench-inputs})"
"$bench" --generate

echo "== benchmarks"
"$bench" --benchmark_repetitions="${REPETITIONS:-5}" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_min_time="${MIN_TIME:-0.1}" --pair-min-time="${PAIR_MIN_TIME:-0.25}" \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$out/results.json" --benchmark_out_format=json "$@"

rss_args=()
if [ "${RSS:-1}" != 0 ]; then
  echo "== peak memory per decode"
  : >"$out/rss.tsv"
  for c in $("$bench" --list-cases | grep -E "${RSS_FILTER:-.}"); do
    "$bench" --rss="$c" >>"$out/rss.tsv" || echo "   $c: failed"
    case $c in apng-anim/*) ;;  # no raw APNG player
      *) "$bench" --rss="$c" --raw >>"$out/rss.tsv" || echo "   $c (raw): failed" ;;
    esac
    case $c in gif-anim/*|gif-clip/*|apng-anim/*)
      "$bench" --rss="$c" --walk >>"$out/rss.tsv" || echo "   $c (walk): failed" ;;
    esac
  done
  # Many players of one small animation: what each holds between calls.
  for c in gif-anim/anim/96x96; do
    "$bench" --players="$c" >>"$out/rss.tsv" || echo "   $c (players): failed"
  done
  rss_args=(--rss "$out/rss.tsv")
fi

echo
python3 scripts/bench_table.py "$out/results.json" "${rss_args[@]}" | tee "$out/table.md"
echo
echo "(tables saved in $out/table.md, raw figures in $out/results.json)"

if [ "${WEBP_PLAYERS:-1}" != 0 ]; then
  echo
  echo "== WebP players: open time, heap held per player"
  "$build/bench/webp_players" open 50000 200000 | tee "$out/webp_players.txt"
  "$build/bench/webp_players" memory | tee -a "$out/webp_players.txt"
fi
