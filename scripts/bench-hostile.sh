#!/usr/bin/env bash
# Builds bench/hostile_anim in Release (build-bench/) and times the crafted
# animations: small files whose frames make the player clear, restore,
# save or decode far more than their bytes (see the program's header).
#   scripts/bench-hostile.sh [CASE...]      (JOBS: build parallelism)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kt_install_deps

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKTIMAGE_BUILD_BENCH=ON \
  -DKTIMAGE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target hostile_anim
"$build/bench/hostile_anim" "$@"
