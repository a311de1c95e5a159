#!/bin/sh
# Makes refs/apng/*.frames.bgra.gz and refs/apng/*.delays from the APNG files
# here, with an independent decoder: apngdis (Debian's apngdis 2.9)
# composites every frame onto the full image, and Pillow reads those
# pictures back as 8-bit RGBA (B,G,R,A frames back to back, gzip). A file apngdis cannot split gets no
# reference. Nothing runs this at test time.
#   apt-get install apngdis python3-pil
set -eu
here=$(cd "$(dirname "$0")" && pwd)
refs="$here/../refs/apng"
mkdir -p "$refs"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for f in "$here"/philip-taylor/0[0-2][0-9].png "$here"/philip-taylor/03[0-8].png; do
  name=philip-taylor-$(basename "$f")
  rm -f "$tmp"/*
  cp "$f" "$tmp/in.png"
  (cd "$tmp" && apngdis in.png frame >/dev/null 2>&1) || continue
  /usr/bin/python3 - "$tmp" "$refs/$name" <<'PY'
import glob, gzip, os, re, sys
from PIL import Image
tmp, out = sys.argv[1], sys.argv[2]
frames = sorted(glob.glob(os.path.join(tmp, "frame*.png")),
                key=lambda p: int(re.search(r"(\d+)\.png$", p).group(1)))
# apngdis also gives a default image that is not part of the animation
# (IDAT before the first fcTL) as its first frame: dropped.
png = open(os.path.join(tmp, "in.png"), "rb").read()
pos, seen = 8, set()
while pos + 8 <= len(png) and b"IDAT" not in seen:
    length, kind = int.from_bytes(png[pos:pos + 4], "big"), png[pos + 4:pos + 8]
    seen.add(kind)
    pos += 12 + length
if b"acTL" in seen and b"fcTL" not in seen and len(frames) > 1:
    frames = frames[1:]
data = bytearray()
delays = []
for p in frames:
    im = Image.open(p).convert("RGBA")
    rgba = im.tobytes()
    for i in range(0, len(rgba), 4):
        data += bytes((rgba[i + 2], rgba[i + 1], rgba[i], rgba[i + 3]))
    num, den = open(p[:-4] + ".txt").read().strip().split("=")[1].split("/")
    delays.append("%s/%s" % (num, den))
with open(out + ".frames.bgra.gz", "wb") as f:
    f.write(gzip.compress(bytes(data), mtime=0))
open(out + ".delays", "w").write("\n".join(delays) + "\n")
PY
done
