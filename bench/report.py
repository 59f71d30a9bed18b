#!/usr/bin/env python3
"""Turns the benchmark results (Google Benchmark JSON) into the short table
`make bench` ends with: per event, the engine's cost beside its lower bound
and their ratio, the consumer side the same way, then the live capture
figures when bench/live_overhead.sh produced any.

usage: report.py RESULTS.json [--live LIVE_OUTPUT.txt]
"""

import argparse
import json
import sys

LABELS = {
    "generic_exit": "syscall exit (generic)",
    "read_80": "read exit, 80 B",
    "read_4k": "read exit, 4 KiB",
    "clone_exit": "clone exit (parent)",
    "execve_exit": "execve exit",
}
ORDER = list(LABELS)


def load(path):
    with open(path) as f:
        doc = json.load(f)
    runs = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        if b.get("error_occurred"):
            raise SystemExit(f"benchmark {b['name']} failed: {b.get('error_message')}")
        name = b.get("run_name", b["name"])
        runs[name] = b
    return doc.get("context", {}), runs


def ns_per_item(b):
    # items_per_second is events per second of real time for every benchmark.
    return 1e9 / b["items_per_second"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--live")
    a = ap.parse_args()
    context, runs = load(a.results)

    rows = []
    worst = (0.0, "")
    out = []
    out.append("")
    out.append("== dravik benchmarks ==")
    out.append("record path: ns per tracepoint hit (probe, engine, filler, every consumer);")
    out.append("bound: the identical finished record copied into each ring and head published")
    out.append("")
    hdr = f"{'event':<24} {'cons':>4} {'bytes':>6} {'engine ns':>10} {'bound ns':>9} {'ratio':>6}"
    out.append(hdr)
    out.append("-" * len(hdr))
    for case in ORDER:
        for cons in (1, 5):
            e = runs.get(f"record/{case}/{cons}/engine")
            b = runs.get(f"record/{case}/{cons}/bound")
            if not e or not b:
                continue
            en, bn = ns_per_item(e), ns_per_item(b)
            ratio = en / bn
            label = f"record {LABELS[case]}, {cons} consumer{'s' if cons > 1 else ''}"
            if ratio > worst[0]:
                worst = (ratio, label)
            out.append(f"{LABELS[case]:<24} {cons:>4} {int(e['record_bytes']):>6} {en:>10.1f} {bn:>9.1f} {ratio:>6.2f}")
    out.append("")
    out.append("consumer side: RingReader + decode_event over a full 8 MiB ring;")
    out.append("bound: the same records copied out of the ring, tail published")
    out.append("")
    hdr = f"{'event':<24} {'bytes':>6} {'Mevents/s':>10} {'MB/s':>8} {'ns/event':>9} {'bound ns':>9} {'ratio':>6}"
    out.append(hdr)
    out.append("-" * len(hdr))
    for case in ORDER:
        r = runs.get(f"read/{case}/reader")
        b = runs.get(f"read/{case}/bound")
        if not r or not b:
            continue
        rn, bn = ns_per_item(r), ns_per_item(b)
        ratio = rn / bn
        label = f"read+decode {LABELS[case]}"
        if ratio > worst[0]:
            worst = (ratio, label)
        out.append(f"{LABELS[case]:<24} {r['record_bytes']:>6.0f} {r['items_per_second'] / 1e6:>10.2f} "
                   f"{r['bytes_per_second'] / 1e6:>8.0f} {rn:>9.1f} {bn:>9.1f} {ratio:>6.2f}")
    out.append("")
    out.append(f"worst ratio to the bound: {worst[0]:.2f} ({worst[1]})")

    if a.live:
        try:
            with open(a.live) as f:
                live = [l.rstrip("\n") for l in f if l.strip()]
        except OSError:
            live = []
        if live:
            out.append("")
            out.append("live capture (bench/live_overhead.sh):")
            out.extend("  " + l for l in live)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
