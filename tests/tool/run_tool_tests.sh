#!/usr/bin/env bash
# Runs the ktimage verbs on the bundled samples and checks their output, the
# one-line error messages and the exit statuses.
#
#   run_tool_tests.sh KTIMAGE SAMPLES_DIR TEST_DATA_DIR WORK_DIR VERSION
set -u

K=$1
SAMPLES=$2
DATA=$3
WORK=$4
VERSION=$5

rm -rf "$WORK"
mkdir -p "$WORK"
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run CMD...: runs the tool, keeping stdout, stderr and the status.
run() {
    "$K" "$@" >"$WORK/stdout" 2>"$WORK/stderr"
    status=$?
}

# expect_ok CMD...: status 0 and nothing on stderr.
expect_ok() {
    run "$@"
    if [ "$status" -ne 0 ]; then
        fail "ktimage $* exited $status: $(cat "$WORK/stderr")"
    elif [ -s "$WORK/stderr" ]; then
        fail "ktimage $* wrote to stderr: $(cat "$WORK/stderr")"
    fi
}

# expect_error STATUS REGEX CMD...: that status and exactly one stderr line
# matching the extended regular expression.
expect_error() {
    local want=$1 pattern=$2
    shift 2
    run "$@"
    local lines
    lines=$(wc -l <"$WORK/stderr")
    if [ "$status" -ne "$want" ]; then
        fail "ktimage $* exited $status, expected $want: $(cat "$WORK/stderr")"
    elif [ "$lines" -ne 1 ]; then
        fail "ktimage $* wrote $lines lines to stderr, expected one: $(cat "$WORK/stderr")"
    elif ! grep -Eq -- "$pattern" "$WORK/stderr"; then
        fail "ktimage $*: stderr '$(cat "$WORK/stderr")' does not match '$pattern'"
    fi
}

# expect_warning REGEX CMD...: status 0, only warnings on stderr, one of them
# matching.
expect_warning() {
    local pattern=$1
    shift
    run "$@"
    if [ "$status" -ne 0 ]; then
        fail "ktimage $* exited $status: $(cat "$WORK/stderr")"
    elif grep -qv '^ktimage: .*: warning: ' "$WORK/stderr"; then
        fail "ktimage $* wrote more than warnings: $(cat "$WORK/stderr")"
    elif ! grep -Eq -- "$pattern" "$WORK/stderr"; then
        fail "ktimage $*: stderr '$(cat "$WORK/stderr")' lacks a warning matching '$pattern'"
    fi
}

# expect_stdout REGEX: the last run's stdout has a line matching.
expect_stdout() {
    grep -Eq -- "$1" "$WORK/stdout" || fail "stdout lacks '$1': $(cat "$WORK/stdout")"
}

# json_has TEXT: the last run's stdout, with all white space removed, holds TEXT.
json_has() {
    tr -d ' \n' <"$WORK/stdout" | grep -Fq -- "$1" || fail "JSON lacks $1: $(tr -d ' \n' <"$WORK/stdout")"
}

# no_leftovers DIR: no temporary files left behind.
no_leftovers() {
    if ls -A "$1" | grep -q '\.tmp$'; then
        fail "temporary files left in $1: $(ls -A "$1")"
    fi
}

# --- info on every sample --------------------------------------------------
# One story in every output: the frames the tool delivers (1 but for an
# animated GIF) in the details, the short table, JSON, --frame errors and -v;
# alpha as the record tells for PNG, "no" for BMP and JPEG, "not reported"
# for GIFs and containers; a container's timeline as an item of its own.
# file | format | size | frames | alpha | timeline row (empty: none)
while IFS='|' read -r file format size frames alpha timeline; do
    noun=frames
    [ "$frames" -eq 1 ] && noun=frame
    expect_ok info "$SAMPLES/$file"
    expect_stdout "^  format +$format\$"
    expect_stdout "^  size +$size\$"
    expect_stdout "^  frames +$frames\$"
    expect_stdout "^  alpha +$alpha\$"
    if [ -n "$timeline" ]; then
        expect_stdout "^  timeline +$timeline\$"
    elif grep -q '^  timeline' "$WORK/stdout"; then
        fail "info $file shows a timeline"
    fi
    expect_ok info --short "$SAMPLES/$file"
    expect_stdout "^$SAMPLES/$file +[a-z>]+ +[0-9]+ +[0-9]+ +$alpha +$frames +"
    expect_ok info --json "$SAMPLES/$file"
    json_has "\"alpha\":\"${alpha// /}\",\"frames\":$frames"
    expect_error 1 "frame $frames is out of range: the file has $frames $noun( \(.*\))?\$" \
        convert "$SAMPLES/$file" "$WORK/unused.png" --frame "$frames"
    run convert "$SAMPLES/$file" "$WORK/f0.png" -v
    grep -q ": frame 0 of $frames $noun, " "$WORK/stderr" || fail "convert -v $file: $(cat "$WORK/stderr")"
done <<'EOF'
rgb24.bmp|BMP|127 x 64|1|no|
pal8rle.bmp|BMP|127 x 64|1|no|
basn6a08.png|PNG|32 x 32|1|yes|
testorig.jpg|JPEG|227 x 149|1|no|
muybridge.gif|GIF|30 x 20|15|not reported|
sprites.wrz|WRZ container, wrapping PNG|32 x 32|1|not reported|4 entries: 0 120 240 360, length 480 \(as stored, in frame interval units\)
EOF
run info "$SAMPLES/muybridge.gif"
expect_stdout '^  length +150 \(1/100 s\)$'
expect_stdout '^  frame times +10 20 30 40 50 60 70 80 90 100 110 120 130 140 150 \(1/100 s, when each frame ends\)$'
run info --json "$SAMPLES/muybridge.gif"
json_has '"lengthCentiseconds":150,"frameEndTimesCentiseconds":[10,20,30,40,50,60,70,80,90,100,110,120,130,140,150]'
json_has '"record":{"hasAlpha":false,"frameCount":15,"length":150'
run info "$SAMPLES/testorig.jpg"
grep -Eq '^  (length|frame times|timeline)' "$WORK/stdout" && fail "info on a still image shows a timeline"

# Several files, a short table.
expect_ok info --short "$SAMPLES"/*.bmp "$SAMPLES"/*.gif
[ "$(wc -l <"$WORK/stdout")" -eq 4 ] || fail "info --short: expected a header and 3 rows"
expect_stdout '^FILE +FORMAT +WIDTH +HEIGHT +ALPHA +FRAMES +LENGTH +TIMELINE$'
expect_stdout 'muybridge\.gif +gif +30 +20 +not reported +15 +150 +-$'

# The hand-made container, as JSON.
expect_ok info --json "$SAMPLES/sprites.wrz"
json_has '"format":"wrz","wrapped":["png"]'
json_has '"width":32,"height":32,"alpha":"notreported","frames":1,"timeline":{"entries":4,"length":480,"storedTimes":[0,120,240,360]}'
json_has '"record":{"hasAlpha":false,"frameCount":4,"length":480,"frameTimes":[0,120,240,360]}'
json_has '"headerWord0":1,"headerWord1":0'
json_has '"ninePatch":{"left":8,"top":8,"right":8,"bottom":8}'
json_has '"key":"KTIM","keyBytes":[75,84,73,77]'
json_has '"rects":[{"left":0,"top":0,"right":16,"bottom":16},{"left":16,"top":0,"right":32,"bottom":16}'
json_has '"frameInterval":120,"flag":1,"extraChunks":[{"tag":"NOTE","size":32}],"extraSize":32'

# --- convert -------------------------------------------------------------
out="$WORK/convert"
mkdir -p "$out"
for f in rgb24.bmp pal8rle.bmp basn6a08.png testorig.jpg muybridge.gif sprites.wrz; do
    expect_ok convert "$SAMPLES/$f" "$out/$f.png"
    expect_ok info "$out/$f.png"
    expect_stdout '^  format +PNG$'
done
run info "$out/testorig.jpg.png"
expect_stdout '^  size +227 x 149$'
expect_stdout '^  alpha +no$'
run info "$out/basn6a08.png.png"
expect_stdout '^  alpha +yes$'

# Output format by extension and by --format.
expect_ok convert "$SAMPLES/basn6a08.png" "$out/a.jpg"
run info "$out/a.jpg"; expect_stdout '^  format +JPEG$'
expect_ok convert "$SAMPLES/basn6a08.png" "$out/a.BMP"
run info "$out/a.BMP"; expect_stdout '^  format +BMP$'
expect_ok convert "$SAMPLES/basn6a08.png" "$out/a.out" --format bmp
run info "$out/a.out"; expect_stdout '^  format +BMP$'

# A PNG written by the tool decodes to the same pixels as its source: BMP
# out of both is byte for byte the same.
expect_ok convert "$SAMPLES/rgb24.bmp" "$out/r1.bmp"
expect_ok convert "$out/rgb24.bmp.png" "$out/r2.bmp"
cmp -s "$out/r1.bmp" "$out/r2.bmp" || fail "rgb24 through PNG changed its pixels"

# PNGs are compressed by default and stored by the library's encoder with
# --store: the same pixels either way (alpha included), the compressed file
# far smaller, the stored one at least 4 bytes a pixel. -v tells the size.
for f in rgb24.bmp basn6a08.png testorig.jpg; do
    expect_ok convert "$SAMPLES/$f" "$out/$f.stored.png" --store
    expect_ok convert "$out/$f.png" "$out/$f.c.bmp"
    expect_ok convert "$out/$f.stored.png" "$out/$f.s.bmp"
    cmp -s "$out/$f.c.bmp" "$out/$f.s.bmp" || fail "$f: compressed and stored PNGs differ in pixels"
    compressed=$(wc -c <"$out/$f.png")
    stored=$(wc -c <"$out/$f.stored.png")
    [ $((compressed * 2)) -lt "$stored" ] || fail "$f: compressed PNG $compressed bytes, stored $stored"
    run info "$out/$f.stored.png"
    size=$(sed -n 's/^  size *\([0-9]*\) x \([0-9]*\)$/\1 * \2 * 4/p' "$WORK/stdout")
    [ "$stored" -gt $((size)) ] || fail "$f: the --store PNG ($stored bytes) is compressed"
done
run convert "$SAMPLES/rgb24.bmp" "$out/v.png" -v
grep -Eq "^$out/v.png: $(wc -c <"$out/v.png") bytes written \(PNG, zlib level 6\)\$" "$WORK/stderr" ||
    fail "convert -v: $(cat "$WORK/stderr")"
run convert "$SAMPLES/rgb24.bmp" "$out/v.jpg" -v
grep -Eq "^$out/v.jpg: $(wc -c <"$out/v.jpg") bytes written \(JPEG, quality 50\)\$" "$WORK/stderr" ||
    fail "convert -v to JPEG: $(cat "$WORK/stderr")"
expect_error 2 '^ktimage: --store applies to PNG output only$' convert "$SAMPLES/rgb24.bmp" "$out/u.jpg" --store
# A container wraps the PNG that was written, compressed or stored.
for mode in "" --store; do
    expect_ok convert "$SAMPLES/basn6a08.png" "$out/w$mode.wrz" $mode
    expect_ok convert "$SAMPLES/basn6a08.png" "$out/w$mode.png" $mode
    size=$(wc -c <"$out/w$mode.png")
    tail -c "$size" "$out/w$mode.wrz" | cmp -s - "$out/w$mode.png" ||
        fail "the container does not wrap the ${mode:-compressed} PNG"
done

# GIF frames by index and by time agree: the frame that --time reports is
# the one --frame gives; times wrap around the length of 150 unless
# --no-loop, which rests on the last frame.
frame_at() {  # frame_at TIME [OPTION]: the frame index convert -v reports
    "$K" convert "$SAMPLES/muybridge.gif" "$out/t.bmp" --time "$@" -v 2>&1 >/dev/null |
        sed -n 's/^.*: frame \([0-9]*\) of 15 frames, 30 x 20$/\1/p'
}
expect_ok convert "$SAMPLES/muybridge.gif" "$out/f1.bmp" --frame 1
k=$(frame_at 25)
case "$k" in [0-9]*) ;; *) fail "convert --time 25 -v reports no frame"; k=0 ;; esac
[ "$k" -gt 0 ] || fail "--time 25 shows frame 0"
expect_ok convert "$SAMPLES/muybridge.gif" "$out/fk.bmp" --frame "$k"
expect_ok convert "$SAMPLES/muybridge.gif" "$out/t25.bmp" --time 25
cmp -s "$out/fk.bmp" "$out/t25.bmp" || fail "--time 25 is not frame $k"
expect_ok convert "$SAMPLES/muybridge.gif" "$out/t175.bmp" --time 175
cmp -s "$out/fk.bmp" "$out/t175.bmp" || fail "--time 175 does not wrap to frame $k"
expect_ok convert "$SAMPLES/muybridge.gif" "$out/f0.bmp" --frame 0
expect_ok convert "$SAMPLES/muybridge.gif" "$out/t0.bmp" --time 0
cmp -s "$out/f0.bmp" "$out/t0.bmp" || fail "--time 0 is not frame 0"
[ "$(frame_at 999 --no-loop)" = 14 ] || fail "--time 999 --no-loop is not the last frame"
expect_ok convert "$SAMPLES/muybridge.gif" "$out/f14.bmp" --frame 14
expect_ok convert "$SAMPLES/muybridge.gif" "$out/t999.bmp" --time 999 --no-loop
cmp -s "$out/f14.bmp" "$out/t999.bmp" || fail "--time 999 --no-loop differs from --frame 14"
cmp -s "$out/f1.bmp" "$out/f14.bmp" && fail "frames 1 and 14 should differ"
expect_error 1 'muybridge\.gif: frame 15 is out of range: the file has 15 frames$' \
    convert "$SAMPLES/muybridge.gif" "$out/x.png" --frame 15
expect_error 1 'basn6a08\.png: --time needs a GIF' convert "$SAMPLES/basn6a08.png" "$out/x.png" --time 5
[ -e "$out/x.png" ] && fail "a failed convert left its output"

# Standard input and output.
"$K" convert - - --format png <"$SAMPLES/pal8rle.bmp" >"$out/stdio.png" 2>"$WORK/stderr" ||
    fail "convert - -: $(cat "$WORK/stderr")"
cmp -s "$out/stdio.png" "$out/pal8rle.bmp.png" || fail "convert through stdin/stdout differs"
"$K" info - <"$SAMPLES/muybridge.gif" >"$WORK/stdout" 2>&1 || fail "info -"
expect_stdout '^<stdin>$'
expect_stdout '^  frames +15$'

# --- outputs that are links, FIFOs and devices -----------------------------
# A link is followed and its target replaced in the target's folder, the
# link left in place; a link to a name not there yet creates that name.
nodes="$WORK/nodes"
mkdir -p "$nodes/links" "$nodes/targets"
png="$out/basn6a08.png.png"
printf 'old' >"$nodes/targets/old.png"
ln -s ../targets/old.png "$nodes/links/old.png"
ln -s ../targets/new.png "$nodes/links/new.png"
for name in old new; do
    expect_ok convert "$SAMPLES/basn6a08.png" "$nodes/links/$name.png"
    [ -L "$nodes/links/$name.png" ] || fail "convert replaced the link $name.png"
    cmp -s "$nodes/targets/$name.png" "$png" || fail "the target of the link $name.png was not written"
done
ln -s loop.png "$nodes/links/loop.png"
expect_error 1 "^ktimage: $nodes/links/loop.png: write failed: " \
    convert "$SAMPLES/basn6a08.png" "$nodes/links/loop.png"
[ -L "$nodes/links/loop.png" ] || fail "convert replaced a looping link"
no_leftovers "$nodes/links"
no_leftovers "$nodes/targets"

# A FIFO is written into, not replaced.
mkfifo "$nodes/fifo"
timeout 20 cat "$nodes/fifo" >"$nodes/from-fifo" &
reader=$!
expect_ok convert "$SAMPLES/basn6a08.png" "$nodes/fifo" --format png
wait "$reader"
[ -p "$nodes/fifo" ] || fail "convert replaced the FIFO"
cmp -s "$nodes/from-fifo" "$png" || fail "the FIFO's reader got other bytes than the PNG"

# Copies of /dev/null and /dev/full made here (never the ones in /dev): they
# stay devices, and a full one fails the write.
if [ "$(id -u)" -eq 0 ] && mknod "$nodes/null" c 1 3 2>/dev/null && mknod "$nodes/full" c 1 7 2>/dev/null &&
    (: >"$nodes/null") 2>/dev/null; then
    ln -s full "$nodes/full.png"
    expect_ok convert "$SAMPLES/basn6a08.png" "$nodes/null" --format png
    for target in full full.png; do
        expect_error 1 "^ktimage: $nodes/$target: write failed: No space left on device\$" \
            convert "$SAMPLES/basn6a08.png" "$nodes/$target" --format png
    done
    { [ -c "$nodes/null" ] && [ -c "$nodes/full" ] && [ -L "$nodes/full.png" ]; } ||
        fail "convert replaced a device node or the link to one: $(ls -l "$nodes")"
    no_leftovers "$nodes"
else
    echo "skipped: writes to device nodes (needs root and a file system that allows devices)"
fi

# --- replacing a file --------------------------------------------------------
# The replaced file keeps its mode, and its owner and group where the
# user may set them (root may); a file the user may not write is refused
# as shell redirection refuses it, and stays as it was.
keep="$WORK/keep"
mkdir -p "$keep"
for mode in 600 640 444 755; do
    printf 'old' >"$keep/m$mode.png"
    chmod "$mode" "$keep/m$mode.png"
    if [ "$mode" = 444 ] && [ "$(id -u)" -ne 0 ]; then continue; fi
    expect_ok convert "$SAMPLES/basn6a08.png" "$keep/m$mode.png"
    [ "$(stat -c %a "$keep/m$mode.png")" = "$mode" ] ||
        fail "convert over a $mode file left mode $(stat -c %a "$keep/m$mode.png")"
    cmp -s "$keep/m$mode.png" "$png" || fail "convert over a $mode file did not write the PNG"
done
# The refusals run as a user who may not write the file: this user when not
# root, else nobody (when setpriv can switch to it).
as_user=()
if [ "$(id -u)" -eq 0 ]; then
    if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 &&
        setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups true 2>/dev/null; then
        as_user=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
        chmod 0777 "$keep"
    else
        as_user=(skip)
    fi
fi
if [ "${as_user[0]:-}" != skip ]; then
    if [ "$(id -u)" -eq 0 ]; then
        printf 'old' >"$keep/theirs.png"
        chown root:root "$keep/theirs.png"
        chmod 0644 "$keep/theirs.png"
        printf 'old' >"$keep/mine.png"
        chown nobody "$keep/mine.png"
        chmod 0600 "$keep/mine.png"
        printf 'old' >"$keep/m444.png"  # replaced above, as root may
        "${as_user[@]}" "$K" convert "$SAMPLES/basn6a08.png" "$keep/mine.png" 2>"$WORK/stderr" ||
            fail "convert as nobody over its own 0600 file: $(cat "$WORK/stderr")"
        [ "$(stat -c '%a %U' "$keep/mine.png")" = "600 nobody" ] ||
            fail "convert as nobody over its own file left $(stat -c '%a %U' "$keep/mine.png")"
    else
        printf 'old' >"$keep/theirs.png"
        chmod 0444 "$keep/theirs.png"
    fi
    for target in theirs.png m444.png; do
        [ -e "$keep/$target" ] || continue
        "${as_user[@]}" "$K" convert "$SAMPLES/basn6a08.png" "$keep/$target" 2>"$WORK/stderr"
        status=$?
        [ "$status" = 1 ] && grep -qx "ktimage: $keep/$target: write refused: the file is read-only" "$WORK/stderr" ||
            fail "convert over $target that the user may not write: status $status, $(cat "$WORK/stderr")"
        [ "$(cat "$keep/$target")" = old ] || fail "convert replaced $target that the user may not write"
    done
    no_leftovers "$keep"
else
    echo "skipped: refusing a file the user may not write (root, and no setpriv to switch user)"
fi

# --- wrap, read back ------------------------------------------------------
expect_warning 'w\.wrz: warning: --rect 16,0,40,16 reaches outside the 32 x 32 picture; readers take it as 16,0,32,16$' \
    convert "$SAMPLES/basn6a08.png" "$out/w.wrz" --nine 1,2,3,4 \
    --rect 0,0,16,16 --rect 16,0,40,16 --rect 0,16,32,32 --interval 150 --key ABCD --flag 7
expect_ok info --json "$out/w.wrz"
json_has '"format":"wrz","wrapped":["png"]'
json_has '"width":32,"height":32'
json_has '"timeline":{"entries":3,"length":450,"storedTimes":[0,150,300]}'
json_has '"ninePatch":{"left":1,"top":2,"right":3,"bottom":4}'
json_has '"key":"ABCD"'
# The reader clamps rectangles to the image: right edge 40 becomes 32.
json_has '"rects":[{"left":0,"top":0,"right":16,"bottom":16},{"left":16,"top":0,"right":32,"bottom":16},{"left":0,"top":16,"right":32,"bottom":32}]'
json_has '"frameInterval":150,"flag":7,"extraChunks":[]'
# The wrapped picture is the source's.
expect_ok convert "$out/w.wrz" "$out/w.bmp"
expect_ok convert "$SAMPLES/basn6a08.png" "$out/b.bmp"
cmp -s "$out/w.bmp" "$out/b.bmp" || fail "the wrapped PNG decodes differently"

# Rewrapping a container keeps its metadata (extra chunks included) unless
# an option replaces it; a short interval reads back as 100.
expect_warning 're\.wrz: warning: --interval 50 is read back as 100 ' \
    convert "$SAMPLES/sprites.wrz" "$out/re.wrz" --format jpeg --interval 50 --key 0x00FF1020
expect_ok info --json "$out/re.wrz"
json_has '"wrapped":["jpeg"]'
json_has '"ninePatch":{"left":8,"top":8,"right":8,"bottom":8}'
json_has '"key":"\\x00\\xFF\\x10","keyBytes":[0,255,16,32]'
json_has '"frameInterval":100,"flag":1,"extraChunks":[{"tag":"NOTE","size":32}]'

# Raw wrapping: the GIF travels unchanged inside the container.
expect_ok convert "$SAMPLES/muybridge.gif" "$out/anim.wrz" --format raw --interval 200 \
    --rect 0,0,30,20 --rect 0,0,15,10
expect_ok info --json "$out/anim.wrz"
json_has '"wrapped":["gif"]'
json_has '"timeline":{"entries":2,"length":400,"storedTimes":[0,200]}'
size=$(wc -c <"$SAMPLES/muybridge.gif")
[ "$(tail -c "$size" "$out/anim.wrz" | cmp -s - "$SAMPLES/muybridge.gif"; echo $?)" -eq 0 ] ||
    fail "raw wrap changed the GIF's bytes"
expect_ok convert "$out/anim.wrz" "$out/anim0.bmp"
expect_ok convert "$SAMPLES/muybridge.gif" "$out/gif0.bmp"
cmp -s "$out/anim0.bmp" "$out/gif0.bmp" || fail "a wrapped GIF's picture is not its frame 0"

# A container wrapped whole in another: both levels are named, and the outer
# one starts from the inner one's metadata.
expect_ok convert "$SAMPLES/sprites.wrz" "$out/nested.wrz" --format raw --flag 9
expect_ok info --json "$out/nested.wrz"
json_has '"format":"wrz","wrapped":["wrz","png"]'
json_has '"key":"KTIM"'
json_has '"frameInterval":120,"flag":9'
expect_ok convert "$out/nested.wrz" "$out/nested.bmp"
expect_ok convert "$SAMPLES/sprites.wrz" "$out/sprites.bmp"
cmp -s "$out/nested.bmp" "$out/sprites.bmp" || fail "the nested container decodes differently"

# Metadata the readers will not take as given, and a container under another
# format's name: written all the same, with a warning on stderr.
while IFS='|' read -r input output options warning; do
    expect_warning "^ktimage: $out/$output: warning: $warning\$" \
        convert "$SAMPLES/$input" "$out/$output" $options
    [ -s "$out/$output" ] || fail "convert with a warning wrote no $output"
done <<'EOF'
basn6a08.png|inv.wrz|--rect 5,5,1,1|--rect 5,5,1,1 is inverted \(left after right or top below bottom\); it is kept as it is
basn6a08.png|nine.wrz|--nine 20,0,20,40|--nine 20,0,20,40 does not fit the 32 x 32 picture; readers take it as 20,0,12,0
basn6a08.png|wrapped.png|--wrap|a WRZ container is written under a \.png name; other programs will not read it as PNG \(name it \.wrz\)
muybridge.gif|raw.gif|--format raw --rect 0,0,31,20|--rect 0,0,31,20 reaches outside the 30 x 20 picture; readers take it as 0,0,30,20
EOF
expect_ok convert "$SAMPLES/basn6a08.png" "$out/fits.wrz" --nine 16,16,16,16 --rect 0,0,32,32 --interval 100

# --- frames -----------------------------------------------------------------
expect_ok frames "$SAMPLES/muybridge.gif" "$WORK/frames/new/dir"
[ "$(ls "$WORK/frames/new/dir" 2>/dev/null | wc -l)" -eq 15 ] || fail "frames: expected 15 files"
[ -f "$WORK/frames/new/dir/muybridge-000.png" ] || fail "frames: muybridge-000.png missing"
[ -f "$WORK/frames/new/dir/muybridge-014.png" ] || fail "frames: muybridge-014.png missing"
expect_ok convert "$WORK/frames/new/dir/muybridge-001.png" "$out/frame1-again.bmp"
cmp -s "$out/frame1-again.bmp" "$out/f1.bmp" || fail "frames: frame 1 differs from convert --frame 1"
no_leftovers "$WORK/frames/new/dir"
expect_ok frames "$SAMPLES/testorig.jpg" "$WORK/frames/still" --format bmp --prefix pic
[ "$(ls "$WORK/frames/still" 2>/dev/null)" = "pic-000.bmp" ] || fail "frames of a still image: $(ls "$WORK/frames/still")"
expect_ok frames "$SAMPLES/basn6a08.png" "$WORK/frames/stored" --store
cmp -s "$WORK/frames/stored/basn6a08-000.png" "$out/basn6a08.png.stored.png" || fail "frames --store"
run frames "$SAMPLES/muybridge.gif" "$WORK/frames/v" -v --no-progress
expect_stdout "^$WORK/frames/v/muybridge-014.png: $(wc -c <"$WORK/frames/v/muybridge-014.png") bytes written\$"
expect_stdout "^15 frames, $(cat "$WORK"/frames/v/*.png | wc -c) bytes written \(PNG, zlib level 6\)\$"
"$K" frames - "$WORK/frames/stdin" <"$SAMPLES/muybridge.gif" 2>"$WORK/stderr" || fail "frames -"
[ -f "$WORK/frames/stdin/frame-014.png" ] || fail "frames from stdin: frame-014.png missing"

# --- errors -----------------------------------------------------------------
bad="$WORK/bad"
mkdir -p "$bad"
printf 'hello, world\n' >"$bad/text.png"
head -c 4000 "$SAMPLES/testorig.jpg" >"$bad/cut.jpg"
head -c 5 "$SAMPLES/basn6a08.png" >"$bad/sig.png"
head -c 20 "$SAMPLES/basn6a08.png" >"$bad/header.png"
: >"$bad/empty.bmp"
# A bitmap header claiming 20000 x 10 pixels.
printf 'BM\x00\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00\x00\x00\x20\x4e\x00\x00\x0a\x00\x00\x00\x01\x00\x18\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$bad/huge.bmp"

expect_error 1 "^ktimage: $bad/missing.png: cannot open: No such file or directory\$" info "$bad/missing.png"
expect_error 1 "^ktimage: $bad/missing.png: cannot open" convert "$bad/missing.png" "$out/m.png"
expect_error 1 "^ktimage: $bad: cannot open: it is a folder\$" info "$bad"
expect_error 1 "^ktimage: $bad/text.png: not a supported format" info "$bad/text.png"
expect_error 1 "^ktimage: $bad/text.png: not a supported format" convert "$bad/text.png" "$out/t.png"
expect_error 1 "^ktimage: $bad/empty.bmp: not a supported format: the file is empty\$" info "$bad/empty.bmp"
expect_error 1 "^ktimage: $bad/sig.png: damaged or truncated" info "$bad/sig.png"
expect_error 1 "^ktimage: $bad/header.png: damaged or truncated: the PNG header cannot be read\$" \
    info "$bad/header.png"
# The JPEG header survives the cut; its pixel data does not.
expect_ok info "$bad/cut.jpg"
expect_error 1 "^ktimage: $bad/cut.jpg: damaged or truncated: the image cannot be decoded\$" \
    convert "$bad/cut.jpg" "$out/cut.png"
[ -e "$out/cut.png" ] && fail "a failed convert left cut.png"
expect_error 1 "^ktimage: $bad/huge.bmp: too large: 20000 x 10" convert "$bad/huge.bmp" "$out/huge.png"
expect_error 1 "^ktimage: $WORK/no/such/dir/x.png: write failed" \
    convert "$SAMPLES/basn6a08.png" "$WORK/no/such/dir/x.png"

# Files past the library's limits: the message names the limit. Containers
# of 20-byte headers whose data offset 0 puts the wrapped file right after
# them; a WebP animation canvas of 4097 (the 4096 one is only cut short).
wrz_header() { printf 'WRZ\0\0\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0'; }
for depth in 8 9; do
    { for _ in $(seq "$depth"); do wrz_header; done; cat "$SAMPLES/basn6a08.png"; } >"$bad/nest$depth.wrz"
done
printf 'RIFF\xf9\xff\xff\x03WEBPVP8L\x08\0\0\0\x2f\0\0\0\0\0\0\0' >"$bad/big.webp"
{ wrz_header; cat "$bad/big.webp"; } >"$bad/big.wrz"
printf 'RIFF\x2a\0\0\0WEBPVP8X\x0a\0\0\0\x02\0\0\0\x00\x10\x00\x00\x10\x00ANIM\x06\0\0\0\0\0\0\0\0\0' >"$bad/canvas4097.webp"
printf 'RIFF\x2a\0\0\0WEBPVP8X\x0a\0\0\0\x02\0\0\0\xff\x0f\x00\xff\x0f\x00ANIM\x06\0\0\0\0\0\0\0\0\0' >"$bad/canvas4096.webp"
expect_ok info "$bad/nest8.wrz"
while IFS='|' read -r file message; do
    for verb in info convert; do
        if [ "$verb" = info ]; then set -- info "$bad/$file"; else set -- convert "$bad/$file" "$out/limit.png"; fi
        expect_error 1 "^ktimage: $bad/$file: $message\$" "$@"
    done
done <<'LIMITS'
nest9.wrz|too deeply nested: containers are read up to 8 levels deep
canvas4097.webp|too large: 4097 x 4097 canvas \(WebP animations are played up to 4096 x 4096\)
canvas4096.webp|damaged or truncated: the WebP header cannot be read
LIMITS
# A WebP whose RIFF header claims 64 MiB + 1 bytes (no limit: the library
# reads a WebP from the stream as it needs it) shows its header and is cut
# short of that size.
for file in big.webp big.wrz; do
    expect_ok info "$bad/$file"
    expect_error 1 "^ktimage: $bad/$file: damaged or truncated: the image cannot be decoded\$" \
        convert "$bad/$file" "$out/limit.png"
done
no_leftovers "$out"
if [ -w /dev/full ]; then
    "$K" convert "$SAMPLES/basn6a08.png" - --format png >/dev/full 2>"$WORK/stderr"
    [ $? -eq 1 ] || fail "a full standard output did not fail the convert"
    grep -Eq '^ktimage: <stdout>: write failed: ' "$WORK/stderr" || fail "full stdout: $(cat "$WORK/stderr")"
fi

# One failing file among several: the others are still shown, status 1.
run info "$SAMPLES/basn6a08.png" "$bad/text.png" "$SAMPLES/rgb24.bmp"
[ "$status" -eq 1 ] || fail "info with one bad file exited $status"
expect_stdout '^  format +PNG$'
expect_stdout '^  format +BMP$'
[ "$(wc -l <"$WORK/stderr")" -eq 1 ] || fail "info with one bad file: $(cat "$WORK/stderr")"
run info --json "$bad/text.png"
json_has '"error":"notasupportedformat'

# Usage errors: status 2, one line.
expect_error 2 '^ktimage: .*--bogus' convert --bogus "$SAMPLES/basn6a08.png" "$out/u.png"
expect_error 2 '^ktimage: .*subcommand' 
expect_error 2 '^ktimage: .*nosuchverb' nosuchverb
expect_error 2 '^ktimage: .*FILE' info
expect_error 2 '^ktimage: --frame excludes --time' convert "$SAMPLES/muybridge.gif" "$out/u.png" --frame 1 --time 2
expect_error 2 '^ktimage: .*--frame' convert "$SAMPLES/muybridge.gif" "$out/u.png" --frame -1
expect_error 2 '^ktimage: --rect: expected L,T,R,B' convert "$SAMPLES/basn6a08.png" "$out/u.wrz" --rect 1,2,3
expect_error 2 '^ktimage: --nine: expected L,T,R,B' convert "$SAMPLES/basn6a08.png" "$out/u.wrz" --nine 1,2,3,70000
expect_error 2 '^ktimage: --key: expected four characters' convert "$SAMPLES/basn6a08.png" "$out/u.wrz" --key ABC
expect_error 2 '^ktimage: .*--flag' convert "$SAMPLES/basn6a08.png" "$out/u.wrz" --flag 256
expect_error 2 '^ktimage: .*--format' convert "$SAMPLES/basn6a08.png" "$out/u.png" --format tiff
expect_error 2 "^ktimage: cannot tell the output format from '$out/u.tiff'" \
    convert "$SAMPLES/basn6a08.png" "$out/u.tiff"
expect_error 2 '^ktimage: --format raw only makes sense with --wrap' \
    convert "$SAMPLES/basn6a08.png" "$out/u.png" --format raw
expect_error 2 "^ktimage: standard input \('-'\) can be read only once" info - -
expect_error 2 '^ktimage: --json excludes --short|^ktimage: --short excludes --json' info --json --short "$SAMPLES/basn6a08.png"
expect_error 2 '^ktimage: frames are written into a folder' frames "$SAMPLES/muybridge.gif" -
[ -e "$out/u.png" ] || [ -e "$out/u.wrz" ] && fail "a usage error wrote an output"

# Numbers in decimal, with plain messages.
for value in abc -1 0x10 2147483648 ''; do
    expect_error 2 "^ktimage: --frame: expected a whole number from 0 to 2147483647, got '$value' \(see ktimage convert --help\)\$" \
        convert "$SAMPLES/muybridge.gif" "$out/u.png" --frame "$value"
done
expect_error 2 "^ktimage: --interval: expected a whole number from 0 to 65535, got '1.5'" \
    convert "$SAMPLES/basn6a08.png" "$out/u.wrz" --interval 1.5
expect_ok convert "$SAMPLES/muybridge.gif" "$out/f010.bmp" --frame 010
expect_ok convert "$SAMPLES/muybridge.gif" "$out/f10.bmp" --frame 10
cmp -s "$out/f010.bmp" "$out/f10.bmp" || fail "--frame 010 is not frame 10"

# WebP: a still and an animation read; written losslessly (the same pixels
# as the source, alpha included); animation frames by index and by time as
# those of the GIF it was made from; frames written as WebP.
run info "$DATA/webp/anim-muybridge.webp"
expect_stdout '^  format +WebP$'
expect_stdout '^  frames +15$'
expect_stdout '^  length +150 \(1/100 s\)$'
run info "$DATA/webp/lossy-alpha-basn6a08.webp"
expect_stdout '^  alpha +yes$'
expect_ok convert "$SAMPLES/basn6a08.png" "$out/l.webp"
run info "$out/l.webp"; expect_stdout '^  format +WebP$'
expect_ok convert "$SAMPLES/basn6a08.png" "$out/l1.png" --store
expect_ok convert "$out/l.webp" "$out/l2.png" --store
cmp -s "$out/l1.png" "$out/l2.png" || fail "basn6a08 through WebP changed its pixels"
run convert "$SAMPLES/rgb24.bmp" "$out/v.webp" -v
grep -Eq "^$out/v.webp: $(wc -c <"$out/v.webp") bytes written \(WebP, lossless" "$WORK/stderr" ||
    fail "convert -v to WebP: $(cat "$WORK/stderr")"
expect_ok convert "$DATA/webp/anim-muybridge.webp" "$out/w3.bmp" --frame 3
expect_ok convert "$DATA/gif/wuffs/muybridge.gif" "$out/g3.bmp" --frame 3
cmp -s "$out/w3.bmp" "$out/g3.bmp" || fail "WebP frame 3 differs from the GIF's"
expect_ok convert "$DATA/webp/anim-muybridge.webp" "$out/w35.bmp" --time 35
cmp -s "$out/w3.bmp" "$out/w35.bmp" || fail "WebP --time 35 is not frame 3"
expect_ok frames "$DATA/webp/anim-muybridge.webp" "$out/wf" --format webp --no-progress
[ "$(ls "$out/wf" | grep -c '\.webp$')" = 15 ] || fail "frames --format webp: $(ls "$out/wf")"

# APNG: the frames and timeline listed, frames by index and by time, every
# frame extracted; a PNG without animation has no --time.
apng="$DATA/apng/philip-taylor/022.png"
run info "$apng"
expect_stdout '^  format +PNG$'
expect_stdout '^  frames +16$'
expect_stdout '^  length +160 \(1/100 s\)$'
expect_ok convert "$apng" "$out/a5.bmp" --frame 5
expect_ok convert "$apng" "$out/a55.bmp" --time 55
cmp -s "$out/a5.bmp" "$out/a55.bmp" || fail "APNG --time 55 is not frame 5"
expect_ok convert "$apng" "$out/a0.bmp" --frame 0
cmp -s "$out/a0.bmp" "$out/a5.bmp" && fail "APNG frames 0 and 5 are the same picture"
expect_error 1 'frame' convert "$apng" "$out/a16.bmp" --frame 16
expect_ok frames "$apng" "$out/af" --no-progress
[ "$(ls "$out/af" | grep -c '\.png$')" = 16 ] || fail "APNG frames: $(ls "$out/af")"
expect_error 1 '039\.png: --time needs a GIF' convert "$DATA/apng/philip-taylor/039.png" "$out/x.png" --time 5

# The version, the project's.
expect_ok --version
expect_stdout "^ktimage ${VERSION//./\\.}\$"

# Help for each verb.
for verb in info convert frames; do
    expect_ok "$verb" --help
    expect_stdout "^Usage: ktimage $verb "
done
expect_ok --help
expect_stdout 'info'

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all tool checks passed"
