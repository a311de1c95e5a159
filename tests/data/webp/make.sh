#!/usr/bin/env bash
# Makes the WebP test files of this folder from images already in tests/data,
# with Debian's webp tools (1.2.4: cwebp, dwebp, img2webp, gif2webp, webpmux),
# and the references of the lossy files from dwebp's own output. Run from
# anywhere; nothing runs it at test time. References of the lossless and
# animated files are the existing ones of their source images (index.tsv).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
data="$(cd "$here/.." && pwd)"
refs="$data/refs/webp"
cd "$here"
mkdir -p "$refs" bad

q() { "$@" -quiet; }

# The pictures of the PNG sources as libpng decodes them (their references
# in refs/png/), as PAM files: cwebp would apply a PNG's gamma chunk itself.
pam() {  # pam NAME: refs/png/pngsuite/NAME.png.bgra -> NAME.pam.tmp
  python3 - "$data/refs/png/pngsuite/$1.png.bgra" "$2" "$3" "$1.pam.tmp" <<'PY'
import sys
px = bytearray(open(sys.argv[1], "rb").read())
px[0::4], px[2::4] = px[2::4], px[0::4]
head = "P7\nWIDTH %s\nHEIGHT %s\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (sys.argv[2], sys.argv[3])
open(sys.argv[4], "wb").write(head.encode() + px)
PY
}
sizes="basn6a08:32:32 basn2c08:32:32 basn0g08:32:32 basn4a08:32:32 s01n3p01:1:1 s09n3p02:9:9
  tbrn2c08:32:32 tp1n3p08:32:32"
for s in $sizes; do IFS=: read -r f w h <<<"$s"; pam "$f" "$w" "$h"; done

# Lossless stills, pixel for pixel their PNG sources (-exact keeps the
# colour under alpha 0, as the PNG references have it).
for s in $sizes; do
  f=${s%%:*}
  q cwebp -lossless -exact -q 75 -m 4 "$f.pam.tmp" -o "ll-$f.webp"
done

# Lossy stills, with and without alpha (compressed lossless, lossy and
# filtered, and uncompressed alpha planes), odd sizes, and a VP8X file
# with an EXIF chunk.
q cwebp -q 80 "$data/jpeg/libjpeg-turbo/testorig.jpg" -o lossy-testorig.webp
q cwebp -q 50 "$data/png/pngsuite/basn2c08.png" -o lossy-basn2c08.webp
q cwebp -q 90 "$data/png/pngsuite/s09n3p02.png" -o lossy-s09n3p02.webp
q cwebp -q 75 "$data/png/pngsuite/s01n3p01.png" -o lossy-s01n3p01.webp
q cwebp -q 75 -alpha_q 100 -exact "$data/png/pngsuite/basn6a08.png" -o lossy-alpha-basn6a08.webp
q cwebp -q 60 -alpha_q 40 -alpha_filter best "$data/png/pngsuite/basn6a08.png" -o lossy-alphaq-basn6a08.webp
q cwebp -q 70 -alpha_method 0 "$data/png/pngsuite/basn4a08.png" -o lossy-alpharaw-basn4a08.webp
printf 'Exif\0\0MM\0\x2a\0\0\0\x08\0\0' >exif.tmp
webpmux -set exif exif.tmp lossy-testorig.webp -o lossy-exif-testorig.webp >/dev/null
rm -f exif.tmp
for f in lossy-*.webp; do
  dwebp -quiet "$f" -pam -o "$f.pam.tmp"
  # PAM: a text header up to ENDHDR, then R,G,B,A bytes; the reference is
  # the same pixels as B,G,R,A.
  python3 - "$f.pam.tmp" "$refs/$f.bgra" <<'PY'
import sys
raw = open(sys.argv[1], "rb").read()
end = raw.index(b"ENDHDR\n") + len(b"ENDHDR\n")
px = bytearray(raw[end:])
px[0::4], px[2::4] = px[2::4], px[0::4]
open(sys.argv[2], "wb").write(px)
PY
  rm -f "$f.pam.tmp"
done

# Animations: GIF test files converted losslessly (their GIF references
# give the frames), and an animation of four 32x32 PNG pictures.
for f in generated/gen-dispose2-subrect-transparent generated/gen-dispose3-subrect-transparent \
         generated/pillow-disposal-2-transparent generated/im-dispose-previous \
         wuffs/animated-red-blue wuffs/muybridge pillow/dispose_bgnd_transparency \
         peterdn-gif-test-suite/animated_transparent_frame_restorebackground_loop; do
  q gif2webp "$data/gif/$f.gif" -o "anim-$(basename "$f").webp"
done
img2webp -lossless -d 70 basn2c08.pam.tmp -d 5 basn0g08.pam.tmp -d 4 basn6a08.pam.tmp \
  -d 1000 basn4a08.pam.tmp -o anim-pngsuite-32x32.webp >/dev/null
# Its reference: the four PNG references back to back.
for f in basn2c08 basn0g08 basn6a08 basn4a08; do cat "$data/refs/png/pngsuite/$f.png.bgra"; done \
  >"$refs/anim-pngsuite-32x32.webp.frames.bgra"
# A lossy animation without alpha (no lossless data anywhere in it). Its
# reference: each frame as dwebp decodes it (webpmux -get frame), placed on
# the canvas at its offset; both frames are opaque, so nothing is blended.
img2webp -lossy -q 60 -d 100 basn2c08.pam.tmp -d 50 basn0g08.pam.tmp \
  -o anim-lossy-pngsuite-32x32.webp >/dev/null 2>&1
for k in 1 2; do
  webpmux -get frame $k anim-lossy-pngsuite-32x32.webp -o frame$k.webp.tmp >/dev/null 2>&1
  dwebp -quiet frame$k.webp.tmp -pam -o frame$k.pam.tmp
done
python3 - anim-lossy-pngsuite-32x32.webp "$refs/anim-lossy-pngsuite-32x32.webp.frames.bgra" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
frames, pos = [], 12
while pos + 8 <= len(data):
    tag, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
    if tag == b"ANMF":
        x = int.from_bytes(data[pos + 8:pos + 11], "little") * 2
        y = int.from_bytes(data[pos + 11:pos + 14], "little") * 2
        frames.append((x, y))
    pos += 8 + size + (size & 1)
canvas = bytearray(32 * 32 * 4)
out = b""
for k, (x, y) in enumerate(frames, 1):
    raw = open("frame%d.pam.tmp" % k, "rb").read()
    head = raw[:raw.index(b"ENDHDR\n")].decode()
    w = int(head.split("WIDTH ")[1].split()[0]); h = int(head.split("HEIGHT ")[1].split()[0])
    px = bytearray(raw[raw.index(b"ENDHDR\n") + 7:])
    px[0::4], px[2::4] = px[2::4], px[0::4]
    for r in range(h):
        o = ((y + r) * 32 + x) * 4
        canvas[o:o + w * 4] = px[r * w * 4:(r + 1) * w * 4]
    out += bytes(canvas)
open(sys.argv[2], "wb").write(out)
PY
rm -f frame*.tmp
rm -f ./*.pam.tmp

# Damaged files.
cut() { head -c "$2" "$1" >"$3"; }
size() { stat -c %s "$1"; }
cut lossy-testorig.webp $(( $(size lossy-testorig.webp) / 2 )) bad/cut-half-lossy.webp
cut ll-basn6a08.webp $(( $(size ll-basn6a08.webp) / 2 )) bad/cut-half-lossless.webp
cut lossy-alpha-basn6a08.webp 40 bad/cut-in-alpha.webp
cut anim-muybridge.webp $(( $(size anim-muybridge.webp) * 3 / 5 )) bad/cut-animation.webp
# RIFF size beyond the reader's limit; a VP8L chunk longer than the file;
# a VP8 chunk size of 0.
python3 - <<'PY'
import struct
def patch(src, dst, offset, fmt, value):
    b = bytearray(open(src, "rb").read())
    struct.pack_into(fmt, b, offset, value)
    open(dst, "wb").write(b)
patch("ll-basn2c08.webp", "bad/riff-size-huge.webp", 4, "<I", 0xFFFFFFF0)
patch("ll-basn2c08.webp", "bad/chunk-size-past-end.webp", 16, "<I", 0x7FFFFFF0)
patch("lossy-basn2c08.webp", "bad/vp8-chunk-size-zero.webp", 16, "<I", 0)
# Lossless data overwritten in its middle.
b = bytearray(open("ll-basn6a08.webp", "rb").read())
mid = len(b) // 2
b[mid:mid + 16] = b"\xff" * 16
open("bad/vp8l-data-damaged.webp", "wb").write(b)
# A VP8L header with a version other than 0.
b = bytearray(open("ll-basn2c08.webp", "rb").read())
b[24] |= 0xE0
open("bad/vp8l-bad-version.webp", "wb").write(b)
PY
