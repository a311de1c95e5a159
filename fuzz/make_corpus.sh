#!/usr/bin/env bash
# Builds the seed corpora of the fuzz targets from the bundled test images:
#   fuzz/make_corpus.sh OUTDIR     (OUTDIR/<target>/ for each target)
# Inputs that fit a target's own layout (harness.h) are made with printf.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: make_corpus.sh OUTDIR}"
data="$root/tests/data"
mkdir -p "$out"/fuzz_decode "$out"/fuzz_anim "$out"/fuzz_container "$out"/fuzz_encode \
  "$out"/fuzz_gif_lzw "$out"/fuzz_anim_seek "$out"/fuzz_png_diff

images=$(cd "$data" && find bmp gif jpeg png webp apng -type f ! -name '*.txt' ! -name '*.sh' | sort)
small="png/pngsuite/basn0g08.png png/pngsuite/basi2c08.png jpeg/generated/cjpeg-16x16-420.jpg
  jpeg/generated/cjpeg-1x1-prog-420.jpg gif/generated/im-dispose-previous.gif
  bmp/bmpsuite/g/pal1.bmp bmp/bmpsuite/g/pal4rle.bmp bmp/bmpsuite/g/rgb16-565.bmp
  webp/ll-basn6a08.webp webp/lossy-alpha-basn6a08.webp apng/philip-taylor/019.png"

# fuzz_decode: every image as it is, and a few containers around small ones.
i=0
for f in $images; do
  cp "$data/$f" "$out/fuzz_decode/$(printf '%04d' $i)-$(basename "$f")"
  i=$((i + 1))
done
for f in $small; do
  b=$(basename "$f")
  # No chunks (data offset 20), and a chunk area with one of each chunk.
  { printf 'WRZ\0\0\0\0\0\0\0\0\0\1\0\2\0\x14\0\0\0'; cat "$data/$f"; } >"$out/fuzz_decode/wrz-plain-$b"
  { printf 'WRZ\0\0\0\0\0\0\0\0\0\1\0\2\0\x60\0\0\0'
    printf 'NINE\x10\0\0\0\1\0\2\0\3\0\4\0'
    printf 'KEY\0\x0c\0\0\0abcd'
    printf 'UV\0\0\x1c\0\0\0\2\0\0\0\0\0\0\0\4\0\4\0\1\0\1\0\x40\0\x40\0'
    printf 'AC\0\0\x0c\0\0\0\x32\0\0\0'
    printf 'CLRZ\x0c\0\0\0\7\0\0\0'
    cat "$data/$f"; } >"$out/fuzz_decode/wrz-chunks-$b"
done
{ printf 'WRZ\0\0\0\0\0\0\0\0\0\0\0\0\0\x14\0\0\0'; cat "$out/fuzz_decode/wrz-chunks-basn0g08.png"; } \
  >"$out/fuzz_decode/wrz-nested-basn0g08.png"

# fuzz_anim: loop flag, call count, 6 bytes per call, then the GIF, WebP or APNG.
script='\1\6'
script+='\0\1\0\0\0\0'   # SetAnimCurrFrame(0), stride of a row
script+='\0\4\0\0\0\1'   # SetAnimCurrFrame(3), a wider stride
script+='\1\x32\0\0\0\0' # ktUpdateAnim(50)
script+='\0\0\0\0\0\2'   # SetAnimCurrFrame(-1), stride 0
script+='\5\1\5\0\0\0'   # ktGetAnimKeyFrameTime(first 0, count 5)
script+='\6\0\0\0\0\0'   # GetAnimCurrFrame
for f in $(cd "$data" && find gif webp apng -type f \( -name '*.gif' -o -name '*.webp' -o -name '*.png' \) | sort); do
  { printf "$script"; cat "$data/$f"; } >"$out/fuzz_anim/$(echo "$f" | tr / -)"
done

# fuzz_anim_seek: mode (0 generated GIF, 1 generated WebP, 2 a file; 4
# loop), call count, 2 bytes per call, then generator bytes or the file.
# The calls: a jump, a walk back, the same frame again, steps, times with
# and without looping, a new player, a step back and forth.
calls='\x00\x11\x01\x05\x02\x00\x03\x00\x04\x20\xc4\x30\x05\x00\x00\x07'
calls+='\x81\x03\x06\x01\x03\x01\x01\x07\x44\x10\x02\x00'
seed=0
for mode in 0 1 4 5; do
  for gen in '\x10\x02\x30\x01\x09\x01\x05\x11\x02\x40\x00\x07\x22\x33\x01\x1d\x03\x02\x08\x05' \
             '\xe8\x03\x00\x04\x11\x01\x02\x21\x06\x05\x04\x03\x02\x01\x01\x11\x09\x30\x22\x10'; do
    seed=$((seed + 1))
    printf "\\$mode"'\x0e'"$calls$gen" >"$out/fuzz_anim_seek/generated-$mode-$seed"
  done
done
for f in $(cd "$data" && find gif webp apng -type f \( -name '*.gif' -o -name '*.webp' -o -name '*.png' \) | sort); do
  { printf '\2\x0e'"$calls"; cat "$data/$f"; } >"$out/fuzz_anim_seek/$(echo "$f" | tr / -)"
done

# fuzz_png_diff: the PNGs as they are.
for f in $(cd "$data" && find png -type f -name '*.png' | sort); do
  cp "$data/$f" "$out/fuzz_png_diff/$(echo "$f" | tr / _)"
done

# fuzz_gif_lzw: the GIFs as they are.
for f in $(cd "$data" && find gif -type f -name '*.gif' | sort); do
  cp "$data/$f" "$out/fuzz_gif_lzw/$(basename "$f")"
done

# fuzz_container: header words, four insets, key, flags, rectangle count,
# interval, flag, extra chunk count, image mode, width, height, then the
# rectangles, the extra chunks and the image bytes.
head='\1\0\2\0\5\6\7\x08abcd'
{ printf "${head}"'\0\3\0\x32\7\2\0\7\5'; printf '\1\2\3\4\0\0\x40\x40\5\5\6\6'
  printf 'XTRA\4wxyzMORE\0'; printf 'pixels'; } >"$out/fuzz_container/bmp"
{ printf "${head}"'\0\2\0\x78\0\1\1\x10\x10'; printf '\1\2\3\4\0\0\x40\x40'
  printf 'meta\3abc'; printf 'pixels'; } >"$out/fuzz_container/png"
{ printf "${head}"'\0\1\0\0\0\0\2\x20\x18'; printf '\1\2\3\4'; printf 'pixels'; } \
  >"$out/fuzz_container/jpeg"
{ printf "${head}"'\0\2\0\x78\0\1\x0c\x10\x10'; printf '\1\2\3\4\0\0\x40\x40'
  printf 'meta\3abc'; printf 'pixels'; } >"$out/fuzz_container/webp"
for f in $small; do
  { printf "${head}"'\0\2\0\x65\0\1\3\0\0'; printf '\1\2\3\4\0\0\x40\x40'
    printf 'raw!\2ab'; cat "$data/$f"; } >"$out/fuzz_container/raw-$(basename "$f")"
done
printf "${head}"'\0\0\0\0\0\0\4\1\1' >"$out/fuzz_container/none"

# fuzz_encode: format, size mode, width, height, stride mode, options, then
# the pixel bytes.
for fmt in 0 1 2 3; do
  printf "\\$fmt"'\0\x08\x06\0\0pixel bytes' >"$out/fuzz_encode/format$fmt"
  printf "\\$fmt"'\0\x08\x06\1\0pixel bytes' >"$out/fuzz_encode/format$fmt-wide"
  printf "\\$fmt"'\3\xcc\x04\2\0pixel bytes' >"$out/fuzz_encode/format$fmt-edges"
  printf "\\$fmt"'\0\x08\x06\0\x10\x40\0pixel bytes' >"$out/fuzz_encode/format$fmt-cut"
done
printf '\3\0\x08\x06\7\0pixel bytes' >"$out/fuzz_encode/bmp-up"
# Format byte 12: the WebP writer.
printf '\14\0\x08\x06\0\0pixel bytes' >"$out/fuzz_encode/webp"
printf '\14\0\x08\x06\1\0pixel bytes' >"$out/fuzz_encode/webp-wide"
printf '\14\0\x08\x06\0\x10\x40\0pixel bytes' >"$out/fuzz_encode/webp-cut"

# Every saved finding seeds its target again, so that the fuzzer starts from
# the inputs that once broke it (the hostile files among them).
for dir in "$data"/regressions/*/; do
  t=$(basename "$dir")
  [ -d "$out/$t" ] || continue
  for f in "$dir"*; do
    [ -f "$f" ] && cp "$f" "$out/$t/regression-$(basename "$f")"
  done
done
