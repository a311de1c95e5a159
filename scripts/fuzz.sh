#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) twice, 64-bit and 32-bit x86 (-m32, where the
# DLL's size arithmetic lives), and runs each target of each build for
# SECONDS (default 60), one after the other, from seed corpora made from the
# bundled test images and the saved findings.
#   scripts/fuzz.sh [SECONDS]        (KT_JOBS: parallel build jobs, default nproc;
#                                     KT_FUZZ_TARGETS: the targets, default all)
# Findings land in build-fuzz{,-i386}/artifacts/<target>/; the script then
# fails. Ends with the executions of every run. Installs clang, its fuzzer
# and sanitizer runtimes (i386 ones included) and the i386 libraries with
# apt-get when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kt_install_deps
kt_add_arch i386
kt_install_packages clang libclang-rt-14-dev "${KT_I386_PACKAGES[@]}"

seconds="${1:-60}"
targets=(${KT_FUZZ_TARGETS:-fuzz_decode fuzz_anim fuzz_container fuzz_encode fuzz_gif_lzw fuzz_anim_seek fuzz_png_diff})
jobs=${KT_JOBS:-$(nproc 2>/dev/null || echo 2)}
builds=(build-fuzz build-fuzz-i386)

# Per target: inputs that take longer than -timeout seconds or grow the
# process past -rss_limit_mb count as findings, like crashes and leaks. A
# decode's work and memory follow the bytes it reads and the host's buffer
# (at most 64 MiB in the harness; libjpeg may hold 256 MiB more), so
# fuzz_decode is held to much less. The freed memory AddressSanitizer holds
# back to catch late uses counts in that RSS, so fuzz_decode keeps 64 MB of
# it instead of 256.
limits() {
  case $1 in
    fuzz_decode) echo "-timeout=5 -rss_limit_mb=512" ;;
    # Three decodes of each input, one of them libpng unstopped.
    fuzz_png_diff) echo "-timeout=10 -rss_limit_mb=1024" ;;
    # Each input plays a file of up to 2048 x 2048 pixels forward and then
    # makes up to 64 calls, each delivering and hashing the whole canvas.
    fuzz_anim_seek) echo "-timeout=60 -rss_limit_mb=2560" ;;
    *) echo "-timeout=10 -rss_limit_mb=2560" ;;
  esac
}
asan_options() {
  local options=detect_leaks=1:allocator_may_return_null=1
  [ "$1" = fuzz_decode ] && options+=:quarantine_size_mb=64
  echo "$options"
}

echo "== build (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer; 64- and 32-bit)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKTIMAGE_BUILD_FUZZ=ON -DKTIMAGE_BUILD_TESTS=OFF >/dev/null
cmake -S . -B build-fuzz-i386 -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-linux-i386-clang.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTIMAGE_BUILD_FUZZ=ON -DKTIMAGE_BUILD_TESTS=OFF >/dev/null
for build in "${builds[@]}"; do
  cmake --build "$build" -j"$jobs" --target "${targets[@]}"
done

seeds=build-fuzz/seeds
rm -rf "$seeds"
bash fuzz/make_corpus.sh "$seeds" >/dev/null

failed=()
report=()
for build in "${builds[@]}"; do
  bits=64
  [ "$build" = build-fuzz-i386 ] && bits=32
  for t in "${targets[@]}"; do
    echo "== $t ($bits-bit) for ${seconds}s"
    corpus="$build/corpus/$t"
    artifacts="$build/artifacts/$t"
    log="$build/$t.log"
    mkdir -p "$corpus" "$artifacts"
    # shellcheck disable=SC2046
    if ! ASAN_OPTIONS=$(asan_options "$t") \
         UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
         "$build/fuzz/$t" -max_total_time="$seconds" $(limits "$t") \
           -max_len=262144 -print_final_stats=1 -artifact_prefix="$artifacts/" \
           "$corpus" "$seeds/$t" 2>"$log"; then
      failed+=("$t ($bits-bit)")
      tail -n 40 "$log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    report+=("$(printf '%-16s %2s-bit %12s runs %8s/s' "$t" "$bits" "${runs:-?}" \
      "$( [ -n "${runs:-}" ] && echo $((runs / seconds)) || echo '?')")")
  done
done

echo "== executions in ${seconds}s per run"
printf '%s\n' "${report[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== findings in: ${failed[*]} (inputs in build-fuzz*/artifacts/)"
  exit 1
fi
echo "== fuzzing found nothing"
