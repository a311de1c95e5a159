#!/usr/bin/env bash
# The main job: builds the ktimage tool (Release), prints `ktimage info` for
# every sample file and converts each into PNG, with every frame of the
# animations, into one output folder.
#
#   scripts/run-samples.sh [OUTDIR]       (default: out/samples)
#
# Installs what is missing with apt-get (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
kt_install_deps

out=${1:-out/samples}
build=build-release
jobs=$(nproc 2>/dev/null || echo 2)

echo "== building the tool (Release) in $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKTIMAGE_BUILD_TOOLS=ON \
  -DKTIMAGE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target ktimage_cli >/dev/null
ktimage=$build/tools/ktimage

samples=(samples/*.bmp samples/*.png samples/*.jpg samples/*.gif samples/*.webp samples/*.wrz)

echo
echo "== ktimage info"
"$ktimage" info --short "${samples[@]}"
echo
"$ktimage" info "${samples[@]}"

echo
echo "== converting into $out/"
rm -rf "$out"
mkdir -p "$out"
status=0
for f in "${samples[@]}"; do
  name=$(basename "$f")
  name=${name%.*}
  if "$ktimage" convert "$f" "$out/$name.png"; then
    echo "  $f -> $out/$name.png"
  else
    status=1
  fi
  case "$f" in
    *.gif|*-anim.webp)
      if "$ktimage" frames "$f" "$out/$name-frames"; then
        echo "  $f -> $out/$name-frames/ ($(ls "$out/$name-frames" | wc -l) frames)"
      else
        status=1
      fi
      ;;
  esac
done
echo
if [ "$status" -eq 0 ]; then
  echo "== done: $(find "$out" -type f | wc -l) files in $out/"
else
  echo "== some samples failed" >&2
fi
exit "$status"
