#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60), one
# after the other, from seed corpora made from the bundled test images.
#   scripts/fuzz.sh [SECONDS]
# Findings land in build-fuzz/artifacts/<target>/; the script then fails.
# Installs clang and its fuzzer runtime with apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kt_install_deps
kt_install_packages clang libclang-rt-14-dev

seconds="${1:-60}"
build=build-fuzz
targets=(fuzz_decode fuzz_anim fuzz_container fuzz_encode fuzz_gif_lzw)
jobs=$(nproc 2>/dev/null || echo 2)

echo "== build (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKTIMAGE_BUILD_FUZZ=ON -DKTIMAGE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

rm -rf "$build/seeds"
bash fuzz/make_corpus.sh "$build/seeds" >/dev/null

failed=()
for t in "${targets[@]}"; do
  echo "== $t for ${seconds}s"
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  # Inputs that take longer than -timeout seconds or grow the process past
  # -rss_limit_mb count as findings, like crashes and leaks.
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
       UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
         -max_len=262144 -print_final_stats=1 -artifact_prefix="$artifacts/" \
         "$corpus" "$build/seeds/$t" 2>"$build/$t.log"; then
    failed+=("$t")
    tail -n 40 "$build/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$build/$t.log" | tail -n 2 || true
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "== findings in: ${failed[*]} (inputs in $build/artifacts/)"
  exit 1
fi
echo "== fuzzing found nothing"
