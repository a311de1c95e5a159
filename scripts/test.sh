#!/usr/bin/env bash
# Builds the library and runs the test suite twice: a plain build, then one
# under AddressSanitizer and UndefinedBehaviorSanitizer (halt on error); then
# the concurrency test once more under ThreadSanitizer.
# Installs what is missing with apt-get (as root, or through sudo).
# Environment: KT_JOBS (parallel jobs, default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kt_install_deps

jobs=${KT_JOBS:-$(nproc 2>/dev/null || echo 2)}

echo "== build (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTIMAGE_BUILD_TESTS=ON -DKTIMAGE_BUILD_TOOLS=ON \
  -DKTIMAGE_BUILD_EXAMPLES=ON -DKTIMAGE_BUILD_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKTIMAGE_SANITIZE=address,undefined -DKTIMAGE_BUILD_TESTS=ON \
  -DKTIMAGE_BUILD_TOOLS=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== build (ThreadSanitizer, concurrency test)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DKTIMAGE_SANITIZE=thread -DKTIMAGE_BUILD_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target concurrency_test
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -R concurrency

echo "== all tests passed"
