#!/usr/bin/env python3
"""Turns ktimage_bench's JSON output (and optionally the --rss lines) into
markdown tables: medians over the repetitions, the ratio of each ktImage row
to its reference row, and PASS/FAIL against the speed targets.

  bench_table.py results.json [--rss rss.tsv] [--strict]

--strict exits with status 1 when a target fails or a check did not pass.
"""
import argparse
import json
import re
import sys
from collections import OrderedDict

# (pattern on the case name "op/kind/content/WxH", kind of target, value)
#   ratio: ktImage MPix/s / reference MPix/s >= value
#   mpix:  ktImage MPix/s >= value
#   time:  time / reference time <= value (the GIF open row)
# The BMP targets are set at 1920 x 1080; at the other sizes the same bar is
# shown in parentheses and not counted (at 512 x 512 memcpy runs from cache).
TARGETS = [
    (r"^dec/jpeg-", "ratio", 0.97, True),
    (r"^dec/png-", "ratio", 2.0, True),
    (r"^dec/gif-anim/", "ratio", 3.0, True),
    (r"^dec/gif-still/photo/1920x1080$", "ratio", 2.0, True),
    (r"^dec/webp-", "ratio", 0.97, True),
    (r"^dec/bmp24/.*/1920x1080$", "ratio", 0.80, True),
    (r"^dec/bmp24/", "ratio", 0.80, False),
    (r"^dec/bmp32/.*/1920x1080$", "ratio", 0.85, True),
    (r"^dec/bmp32/", "ratio", 0.85, False),
    (r"^dec/bmp-rle8/.*/1920x1080$", "mpix", 300.0, True),
    (r"^dec/bmp-rle8/", "mpix", 300.0, False),
    (r"^enc/jpeg/", "ratio", 0.97, True),
    (r"^enc/png/", "ratio", 0.97, True),
    (r"^enc/webp/", "ratio", 0.97, True),
    (r"^open/gif-anim/", "time", 0.10, True),
    (r"^open/apng-anim/", "time", 0.10, True),
    # seek rows: seek time / forward step time <= value
    (r"^seek/gif-clip/.*/walk$", "seek", 2.0, True),
    (r"^seek/gif-clip/.*/random$", "seek", 2.0, True),
    (r"^seek/gif-anim/.*/walk$", "seek", 2.0, True),
    (r"^seek/gif-anim/.*/random$", "seek", 3.0, True),
    (r"^seek/apng-anim/.*/walk$", "seek", 2.0, True),
    (r"^seek/apng-anim/.*/random$", "seek", 3.0, True),
    (r"^seek/webp-clip-.*/walk$", "seek", 2.0, True),
    (r"^seek/webp-clip-.*/random$", "seek", 3.0, True),
]


def target_for(case):
    for pattern, kind, value, counted in TARGETS:
        if re.search(pattern, case):
            return kind, value, counted
    return None


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians, cvs, labels, errors, order = {}, {}, {}, {}, []
    for b in data.get("benchmarks", []):
        name = b.get("run_name") or b["name"]
        # Options set on a benchmark show up as name suffixes.
        name = re.sub(r"(/(min_time|repeats|iterations):[^/]*)+$", "", name)
        if name not in order:
            order.append(name)
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        if b.get("label"):
            labels.setdefault(name, b["label"])
        if b.get("run_type") == "aggregate":
            agg = b.get("aggregate_name")
            if agg == "median":
                medians[name] = b
            elif agg == "cv":
                cvs[name] = b
        elif name not in medians and b.get("repetitions", 1) <= 1:
            # A run without repetitions: its only figure is the median.
            medians[name] = b
    return medians, cvs, labels, errors, order, data.get("context", {})


def mpix(b):
    return b.get("items_per_second", 0.0) / 1e6 if b else None


def ms(b):
    if not b:
        return None
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
    return b["cpu_time"] * scale


def cv_of(cvs, name):
    b = cvs.get(name)
    if not b:
        return None
    return b.get("cpu_time")  # a fraction for the cv aggregate


def fmt(x, digits=1):
    return "—" if x is None else f"{x:.{digits}f}"


def split(name):
    case, _, row = name.rpartition("/")
    return case, row


REFERENCE = {"dec": ["raw", "memcpy"], "enc": ["raw", "memcpy"]}


KIND_ORDER = ["jpeg-base", "jpeg-prog", "png-rgb", "png-rgba", "png-pal", "bmp24", "bmp32",
              "bmp-rle8", "gif-still", "gif-anim", "gif-clip", "webp-lossy", "webp-lossy-alpha",
              "webp-lossless", "webp-anim", "apng-anim", "webp-gif-anim", "jpeg", "png", "bmp", "webp"]
CONTENT_ORDER = ["photo", "flat", "anim"]
ROW_ORDER = ["kt", "kt-anim", "raw", "memcpy"]


def sort_key(name):
    """Registration order: format, content, size, then the row."""
    parts = name.split("/")
    if len(parts) != 5:
        return (99, name)
    op, kind, content, size, row = parts
    w, _, h = size.partition("x")
    index = lambda seq, x: seq.index(x) if x in seq else len(seq)
    return (index(["dec", "enc", "open", "seek"], op), index(KIND_ORDER, kind),
            index(CONTENT_ORDER, content), int(w) * int(h), index(ROW_ORDER, row), row)


def tables(medians, cvs, labels, errors, order):
    rows = OrderedDict()
    for name in sorted(order, key=sort_key):
        case, row = split(name)
        rows.setdefault(case, {})[row] = name
    out = []
    results = []
    sections = [("dec", "Decoding"), ("enc", "Encoding")]
    for op, title in sections:
        out.append(f"\n### {title}\n")
        out.append("| case | ktImage MPix/s | reference | ref MPix/s | ratio of medians | paired ratio "
                   "| target | result | cv | check |")
        out.append("|---|---:|---|---:|---:|---:|---:|---|---:|---|")
        for case, named in rows.items():
            if not case.startswith(op + "/"):
                continue
            ref_row = next((r for r in REFERENCE[op] if r in named), None)
            ref = medians.get(named.get(ref_row)) if ref_row else None
            for row in [r for r in named if r.startswith("kt")]:
                name = named[row]
                kt = medians.get(name)
                label = errors.get(name) or labels.get(name, "")
                ratio = mpix(kt) / mpix(ref) if kt and ref and mpix(ref) else None
                # The paired row runs ktImage (decoder exports) and the
                # reference in turn; where it exists it decides the verdict.
                pair = medians.get(named.get("pair")) if row == "kt" else None
                paired = pair.get("ratio") if pair else None
                judged = paired if paired is not None else ratio
                target = target_for(case)
                verdict, shown = "", "—"
                if target:
                    kind, value, counted = target
                    if kind == "ratio":
                        shown = f"≥ {value:.2f}×"
                        ok = judged is not None and judged >= value
                    else:
                        shown = f"≥ {value:.0f} MPix/s"
                        ok = kt is not None and mpix(kt) >= value
                    verdict = "PASS" if ok else "FAIL"
                    if counted:
                        results.append((case + ("" if row == "kt" else f" ({row})"), verdict))
                    else:
                        shown, verdict = f"({shown})", f"({verdict})"
                if pair:
                    cvb = cvs.get(named.get("pair"))
                    cv = cvb.get("ratio") if cvb else None
                else:
                    cv = max([c for c in (cv_of(cvs, name), cv_of(cvs, named.get(ref_row)))
                              if c is not None], default=None)
                display = case[len(op) + 1:] + ("" if row == "kt" else f" ({row})")
                out.append(
                    f"| {display} | {fmt(mpix(kt))} | {ref_row or '—'} | {fmt(mpix(ref))} | "
                    f"{fmt(ratio, 3)} | {fmt(paired, 3)} | {shown} | {verdict} | "
                    f"{'—' if cv is None else f'{100 * cv:.1f}%'} | {label} |")
            for row in [r for r in named if not r.startswith("kt")
                        and r not in (ref_row, "pair", "pair-wuffs") and not r.startswith("wuffs-")]:
                extra = medians.get(named[row])
                # A paired row of its own (one format against another) shows its ratio.
                paired = extra.get("ratio") if extra else None
                rate = None if paired is not None else mpix(extra)
                out.append(f"| {case[len(op) + 1:]} | | {row} | {fmt(rate)} | | "
                           f"{fmt(paired, 3)} | | | | |")
    # Wuffs rows (bench built with KTIMAGE_WUFFS_C): ktImage against Wuffs,
    # the paired row deciding; PNG must be at least as fast.
    wuffs = [(case, named) for case, named in rows.items() if "wuffs" in named]
    if wuffs:
        out.append("\n### PNG against Wuffs (optional rows)\n")
        out.append("| case | ktImage MPix/s | Wuffs MPix/s | ratio of medians | paired ratio | "
                   "target | result | Wuffs check |")
        out.append("|---|---:|---:|---:|---:|---:|---|---|")
        for case, named in wuffs:
            kt = medians.get(named.get("kt"))
            wu = medians.get(named.get("wuffs"))
            pair = medians.get(named.get("pair-wuffs"))
            ratio = mpix(kt) / mpix(wu) if kt and wu and mpix(wu) else None
            paired = pair.get("ratio") if pair else None
            judged = paired if paired is not None else ratio
            shown, verdict = "—", ""
            if case.startswith("dec/png-"):
                shown = "≥ 1.00×"
                verdict = "PASS" if judged is not None and judged >= 1.0 else "FAIL"
                results.append((case + " (Wuffs)", verdict))
            out.append(f"| {case[len('dec/'):]} | {fmt(mpix(kt))} | {fmt(mpix(wu))} | "
                       f"{fmt(ratio, 3)} | {fmt(paired, 3)} | {shown} | {verdict} | "
                       f"{errors.get(named.get('wuffs')) or labels.get(named.get('wuffs'), '')} |")
    # Hostile inputs: milliseconds per call, each against its bound.
    hostile = [n for n in sorted(order) if n.startswith("hostile/")]
    if hostile:
        out.append("\n### Hostile inputs\n")
        out.append("| case | ms per call | target | result | check |")
        out.append("|---|---:|---:|---|---|")
        for name in hostile:
            b = medians.get(name)
            t = ms(b) if b else None
            verdict = "PASS" if t is not None and t < 100.0 else "FAIL"
            results.append((name, verdict))
            out.append(f"| {name[len('hostile/'):]} | {fmt(t, 2)} | < 100 ms | {verdict} | "
                       f"{errors.get(name) or labels.get(name, '')} |")
    # The GIF open row: time against decoding every frame.
    opens = [(case, named) for case, named in rows.items() if case.startswith("open/")]
    if opens:
        out.append("\n### GIF opening\n")
        out.append("| case | open ms | decode all frames ms | open / decode | paired | target | result | "
                   "giflib LZW only ms | open / LZW |")
        out.append("|---|---:|---:|---:|---:|---:|---|---:|---:|")
        for case, named in opens:
            rest = case[len("open/"):]
            o = medians.get(named.get("kt"))
            full = medians.get(rows.get("dec/" + rest, {}).get("kt"))
            lzw = medians.get(rows.get("dec/" + rest, {}).get("raw-lzw"))
            pair = medians.get(named.get("pair"))
            r = ms(o) / ms(full) if o and full else None
            # Paired: open and full decode in turn; its ratio counter is
            # t_ref / t_kt = decode / open.
            rp = 1.0 / pair["ratio"] if pair and pair.get("ratio") else None
            judged = rp if rp is not None else r
            rl = ms(o) / ms(lzw) if o and lzw else None
            kind, value, _ = target_for(case)
            verdict = "PASS" if judged is not None and judged <= value else "FAIL"
            results.append((case, verdict))
            out.append(f"| {rest} | {fmt(ms(o), 2)} | {fmt(ms(full), 2)} | {fmt(r, 3)} | {fmt(rp, 3)} | "
                       f"≤ {value:.2f}× | {verdict} | {fmt(ms(lzw), 2)} | {fmt(rl, 3)} |")
    # Seeks: time per seek against one forward step, both through the
    # animation exports into the host's buffer (counters of the seek rows).
    seeks = [n for n in sorted(order, key=sort_key) if n.startswith("seek/")]
    if seeks:
        out.append("\n### GIF seeking\n")
        out.append("| case | pattern | forward step ms | seek ms | seek / step | target | result |")
        out.append("|---|---|---:|---:|---:|---:|---|")
        for name in seeks:
            b = medians.get(name)
            case, pattern = split(name)
            target = target_for(name)
            r = b.get("ratio") if b else None
            verdict = ""
            shown = "—"
            if target:
                _, value, counted = target
                shown = f"≤ {value:.1f}×"
                verdict = "PASS" if r is not None and r <= value else "FAIL"
                if counted:
                    results.append((name, verdict))
            out.append(f"| {case[len('seek/'):]} | {pattern} | {fmt(b.get('t_step') if b else None, 3)} | "
                       f"{fmt(b.get('t_seek') if b else None, 3)} | {fmt(r, 2)} | {shown} | "
                       f"{errors.get(name) or verdict} |")
    # Hosts: many players updated 60 times a second (counter of the host rows).
    hosts = [n for n in sorted(order, key=sort_key) if n.startswith("host/")]
    if hosts:
        out.append("\n### Many players in one host\n")
        out.append("| case | players | % of a core |")
        out.append("|---|---:|---:|")
        for name in hosts:
            b = medians.get(name)
            case, players = split(name)
            out.append(f"| {case[len('host/'):]} | {players} | "
                       f"{fmt(b.get('core_pct') if b else None, 1)} |")
    return out, results


def rss_table(path):
    kt, raw, walk = OrderedDict(), {}, {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 8 or parts[0] != "rss":
                continue
            _, case, impl, buf, inp, start, before, after = parts
            rec = dict(buffer=int(buf), input=int(inp), start=int(start), before=int(before),
                       after=int(after))
            (kt if impl == "kt" else walk if impl == "kt-walk" else raw)[case] = rec
    mib = lambda kib: kib / 1024.0
    out = ["\n### Peak memory (one decode per process)\n",
           "Peak RSS from getrusage. *added* is the peak during the decode over the peak "
           "before it, with the input bytes loaded and the host's buffer touched.\n",
           "*walk added*: the animation played forward, then seeked backward through every "
           "frame (the player's snapshots included).\n",
           "| case | host buffer MiB | input MiB | ktImage peak RSS MiB | ktImage added MiB | "
           "raw added MiB | walk added MiB |",
           "|---|---:|---:|---:|---:|---:|---:|"]
    for case, r in sorted(kt.items(), key=lambda item: sort_key("dec/" + item[0] + "/kt")):
        rr = raw.get(case)
        raw_added = "—" if not rr else "%.2f" % mib(rr["after"] - rr["before"])
        rw = walk.get(case)
        walk_added = "—" if not rw else "%.2f" % mib(rw["after"] - rw["before"])
        out.append(f"| {case} | {r['buffer'] / 2**20:.2f} | {r['input'] / 2**20:.2f} | "
                   f"{mib(r['after']):.1f} | {mib(r['after'] - r['before']):.2f} | {raw_added} | "
                   f"{walk_added} |")
    return out


def wuffs_table(medians, labels, order):
    names = [n for n in sorted(order, key=sort_key) if re.search(r"/wuffs-(copy-)?pair$", n)]
    if not names:
        return []
    out = ["\n### GIF against Wuffs (optional rows)\n",
           "Paired: ktImage's decoder exports and Wuffs in turn inside every iteration; ratio = "
           "Wuffs time ÷ ktImage time. *in place*: Wuffs composites in the buffer the host "
           "reads; *own canvas*: on a canvas of its own, copied out after every frame.\n",
           "| case | Wuffs way | ktImage ms | Wuffs ms | paired ratio | check |",
           "|---|---|---:|---:|---:|---|"]
    for name in names:
        b = medians.get(name)
        case, row = split(name)
        way = "own canvas" if row == "wuffs-copy-pair" else "in place"
        out.append(f"| {case[len('dec/'):]} | {way} | {fmt(b.get('t_kt') if b else None, 3)} | "
                   f"{fmt(b.get('t_ref') if b else None, 3)} | {fmt(b.get('ratio') if b else None, 3)} | "
                   f"{labels.get(name, '')} |")
    return out


def players_table(path):
    rows = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 6 and parts[0] == "players":
                rows.append(parts[1:])
    if not rows:
        return []
    out = ["\n### Memory per player (many players of one animation)\n",
           "Each player opened over a stream of its own and played forward through every "
           "frame, one call a frame; heap in use (mallinfo2) and current RSS after the "
           "calls, over the figures before the first player, per player.\n",
           "| case | players | canvas KiB | heap KiB per player | above the canvas KiB | "
           "RSS KiB per player |",
           "|---|---:|---:|---:|---:|---:|"]
    for case, count, canvas, heap, rss in rows:
        c, h = int(canvas) / 1024.0, float(heap) / 1024.0
        out.append(f"| {case} | {count} | {c:.1f} | {h:.1f} | {h - c:.1f} | {float(rss):.1f} |")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("json")
    ap.add_argument("--rss")
    ap.add_argument("--strict", action="store_true")
    args = ap.parse_args()
    medians, cvs, labels, errors, order, context = load(args.json)
    lines, results = tables(medians, cvs, labels, errors, order)
    head = []
    if context:
        head.append(f"Host: {context.get('host_name', '?')}, {context.get('num_cpus', '?')} CPUs "
                    f"at {context.get('mhz_per_cpu', '?')} MHz, {context.get('date', '')}. "
                    "Medians of the repetitions (CPU time); ratio = ktImage ÷ reference "
                    "MPix/s. The paired ratio comes from one row that runs both in turn "
                    "inside every iteration; it is the steadier figure and decides the "
                    "verdict.")
    print("\n".join(head + lines))
    print("\n".join(wuffs_table(medians, labels, order)))
    if args.rss:
        print("\n".join(rss_table(args.rss)))
        print("\n".join(players_table(args.rss)))
    failed = [c for c, v in results if v == "FAIL"]
    # Only the ktImage rows carry a pass/fail check in their label.
    bad_checks = [n for n, l in labels.items()
                  if re.search(r"/kt[^/]*$", n) and not l.startswith("ok")]
    bad_checks += list(errors)
    print(f"\nTargets: {len(results) - len(failed)} of {len(results)} pass" +
          (f"; failing: {', '.join(failed)}" if failed else "") + ".")
    if bad_checks:
        print(f"Rows whose output check or run did not pass: {', '.join(sorted(set(bad_checks)))}.")
    if args.strict and (failed or bad_checks):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
