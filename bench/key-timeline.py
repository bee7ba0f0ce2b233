#!/usr/bin/env python3
"""How soon the key shown is right and how steady it stays, over a set of pieces with key truth.

Runs brackmoor-key with --timeline 1 on every file a truth CSV names (columns `file`, relative to
the CSV's folder, and `key`, "<Tonic> <major|minor>" as evaluate.py reads them) and prints:

- time to the right key: the first second from which the key shown is the true key to the end of
  the piece, over the pieces that end on it (median and 90th percentile), and the first second it
  is shown at all;
- changes of the key shown a minute, over all pieces;
- steps shown sure of a key that is not the true one, its relative, or a fifth away, per cent.

Usage: key-timeline.py TOOL TRUTH.csv [--jobs N]
"""
import argparse
import csv
import json
import os
import statistics
import subprocess
import sys

NAMES = {"C": 0, "C#": 1, "Db": 1, "D": 2, "D#": 3, "Eb": 3, "E": 4, "F": 5, "F#": 6, "Gb": 6,
         "G": 7, "G#": 8, "Ab": 8, "A": 9, "A#": 10, "Bb": 10, "B": 11, "Cb": 11}


def parse_key(text):
    tonic, mode = text.split()
    return NAMES[tonic], mode == "minor"


def related(shown, truth):
    """The same key, its relative, or a key a fifth away (in the same mode)."""
    (r, m), (tr, tm) = shown, truth
    if (r, m) == (tr, tm):
        return True
    if m != tm:
        return (r - tr) % 12 == (9 if tm is False else 3)
    return (r - tr) % 12 in (5, 7)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("truth")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    base = os.path.dirname(os.path.abspath(args.truth))
    with open(args.truth, newline="") as f:
        truth = {os.path.normpath(os.path.join(base, row["file"])): parse_key(row["key"]) for row in csv.DictReader(f)}

    run = subprocess.run([args.tool, "--json", "--timeline", "1", "--jobs", str(args.jobs), *sorted(truth)],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(run.stderr)

    settled, first_right, changes, minutes, sure_steps, sure_wrong = [], [], 0, 0.0, 0, 0
    for line in run.stdout.splitlines():
        result = json.loads(line)
        key = truth[os.path.normpath(result["file"])]
        steps = [(s["seconds"], (s["key"]["root"], s["key"]["minor"]) if s.get("key") else None, s.get("sure", False))
                 for s in result["timeline"]]
        final = (result["key"]["root"], result["key"]["minor"]) if result.get("key") else None
        minutes += result["lengthSeconds"] / 60.0
        shown = [k for _, k, _ in steps if k is not None]
        changes += sum(1 for a, b in zip(shown, shown[1:]) if a != b)
        for _, k, sure in steps:
            if sure and k is not None:
                sure_steps += 1
                sure_wrong += not related(k, key)
        right = [t for t, k, _ in steps if k == key]
        if right:
            first_right.append(right[0])
        if final == key:
            since = result["lengthSeconds"]
            for t, k, _ in reversed(steps):
                if k != key:
                    break
                since = t
            settled.append(since)

    print(f"pieces: {len(truth)}, ending on the right key: {len(settled)}")
    print(f"right to the end from: median {statistics.median(settled):.0f} s, 90th percentile {percentile(settled, 0.9):.0f} s")
    print(f"first shown right: median {statistics.median(first_right):.0f} s, 90th percentile {percentile(first_right, 0.9):.0f} s "
          f"({len(first_right)} pieces)")
    print(f"changes of the key shown: {changes / minutes:.2f} a minute")
    print(f"steps sure of an unrelated key: {100.0 * sure_wrong / max(1, sure_steps):.1f}%")


if __name__ == "__main__":
    main()
