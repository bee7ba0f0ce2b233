#!/usr/bin/env python3
"""Builds a set of real music for the key and tempo benchmarks from Humdrum **kern scores.

Reads every .krn file below SNAPSHOTS (folders of fetched public score collections), keeps the
pieces whose score states its key (a *X: major or *x: minor key interpretation) and does not change
key or key signature within the opening, renders the opening (to the first barline at or after
--seconds) to MIDI and through fluidsynth with Debian's soundfonts, alternating soundfonts and
44.1 / 48 kHz, and writes OUT/wav/*.wav, OUT/midi/*.mid, OUT/truth.csv (every piece) and
OUT/truth-tempo.csv (only the pieces whose score states a metronome mark) in the columns that
evaluate.py reads.

The key truth is only what the score states. The tempo truth is the beat of the notated meter at
the stated mark (*MM, quarter notes a minute): the denominator's note in simple meters, the dotted
note in compound ones (6, 9, 12 over 4, 8 or 16), counted in bars (triple meters) or half bars
(duple ones) when faster than 200 BPM and in halves when slower than 40; pieces without a mark are
rendered at a tempo for their tempo word and appear only in truth.csv.

Usage: build-set.py SNAPSHOTS OUT [--per-collection N] [--seconds S] [--jobs J] [--keep-audio]
"""

import argparse
import concurrent.futures
import csv
import fractions
import os
import re
import struct
import subprocess
import sys

SOUNDFONTS = [
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",          # fluid-soundfont-gm
    "/usr/share/sounds/sf2/TimGM6mb.sf2",            # timgm6mb-soundfont
    "/usr/share/sounds/sf3/MuseScore_General.sf3",   # musescore-general-soundfont-small
]
RATES = [44100, 48000]

# General MIDI programs for Humdrum instrument codes (*I...); unknown ones play piano.
PROGRAMS = {
    "piano": 0, "forte": 0, "cemba": 6, "organ": 19, "clavi": 7, "harp": 46, "guitr": 24, "lute": 24,
    "vioin": 40, "violn": 40, "viola": 41, "cello": 42, "cbass": 43, "basso": 42,
    "flt": 73, "piccl": 72, "oboe": 68, "cor": 60, "clars": 71, "clarinet": 71, "fagot": 70,
    "tromp": 56, "trmpt": 56, "tromb": 57, "tuba": 58, "timpa": 47,
    "vox": 52, "sopran": 52, "alto": 52, "tenor": 52, "bass": 52, "barit": 52,
}

TEMPO_WORDS = [  # quarter notes a minute for a tempo word when no mark is given
    ("prestissimo", 184), ("presto", 168), ("vivace", 152), ("allegro", 132), ("allegretto", 112),
    ("moderato", 108), ("andantino", 92), ("andante", 80), ("adagio", 62), ("larghetto", 60),
    ("lento", 56), ("largo", 50), ("grave", 44), ("march", 112), ("marcia", 112), ("waltz", 160),
]

PITCH_CLASS = {"c": 0, "d": 2, "e": 4, "f": 5, "g": 7, "a": 9, "b": 11}
SHARP_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]

KEY_TOKEN = re.compile(r"^\*([A-Ga-g])([#-]*):(.*)$")
RECIP = re.compile(r"(\d+)(?:%(\d+))?(\.*)")
NOTE_LETTERS = re.compile(r"([a-gA-G])\1*")


def key_name(letter, accidentals):
    """Our key text ("Bb major", "F# minor") for a kern key token's tonic letter and accidentals."""
    tonic = letter.upper() + accidentals.replace("-", "b")
    return "%s %s" % (tonic, "major" if letter.isupper() else "minor")


def duration_quarters(token):
    """A note or rest token's length in quarter notes (None when it has none, e.g. grace notes)."""
    m = RECIP.search(token)
    if not m:
        return None
    digits, denominator, dots = m.group(1), m.group(2), m.group(3)
    if re.fullmatch(r"0+", digits):
        base = fractions.Fraction(4 * 2 ** len(digits))  # breve, long
    else:
        base = fractions.Fraction(4, int(digits))
    if denominator:
        base *= int(denominator)
    dotted = base
    add = base
    for _ in dots:
        add /= 2
        dotted += add
    return dotted


def midi_pitch(token):
    m = NOTE_LETTERS.search(token)
    if not m:
        return None
    letters = m.group(0)
    letter = letters[0]
    if letter.islower():
        octave = 4 + len(letters) - 1
    else:
        octave = 3 - (len(letters) - 1)
    pitch = 12 * (octave + 1) + PITCH_CLASS[letter.lower()]
    pitch += token.count("#") - token.count("-")
    return pitch if 0 <= pitch < 128 else None


class Spine:
    def __init__(self, kind, end=fractions.Fraction(0), instrument=None):
        self.kind = kind
        self.end = end
        self.instrument = instrument


class Score:
    """What the renderer and the truth need from one kern file."""

    def __init__(self):
        self.notes = []        # (start, length, pitch, instrument) in quarter notes
        self.bars = []         # barline times
        self.keys = []         # (time, key token text)
        self.signatures = []   # (time, *k[] text)
        self.marks = []        # (time, quarter notes a minute)
        self.meters = []       # (time, (numerator, denominator))
        self.end = fractions.Fraction(0)
        self.references = {}   # !!!XXX: value


def parse_kern(text):
    score = Score()
    spines = []
    now = fractions.Fraction(0)     # time of the last data line
    following = fractions.Fraction(0)  # time of the next data line
    open_ties = {}                   # pitch -> index in score.notes

    def next_time():
        ends = [s.end for s in spines if s.kind == "**kern" and s.end > now]
        return min(ends) if ends else now

    for raw in text.splitlines():
        line = raw.rstrip("\r")
        if not line:
            continue
        if line.startswith("!!"):
            m = re.match(r"^!!!([A-Za-z0-9@]+)[^:]*:\s*(.*)$", line)
            if m:
                score.references.setdefault(m.group(1), m.group(2))
            continue
        tokens = line.split("\t")
        if line.startswith("**"):
            spines = [Spine(t) for t in tokens]
            continue
        if len(tokens) != len(spines):
            raise ValueError("a line with %d tokens where %d spines run" % (len(tokens), len(spines)))
        if line.startswith("!"):
            continue
        if line.startswith("*"):
            following = next_time()
            new = []
            i = 0
            while i < len(tokens):
                t, s = tokens[i], spines[i]
                if t == "*^":
                    new += [s, Spine(s.kind, s.end, s.instrument)]
                elif t == "*v":
                    j = i
                    while j + 1 < len(tokens) and tokens[j + 1] == "*v":
                        j += 1
                    new.append(Spine(s.kind, max(x.end for x in spines[i:j + 1]), s.instrument))
                    i = j
                elif t == "*-":
                    pass
                elif t == "*+":
                    new += [s, Spine(None, following)]
                elif t.startswith("**"):
                    s.kind = t
                    new.append(s)
                else:
                    if s.kind == "**kern":
                        m = KEY_TOKEN.match(t)
                        if m:
                            score.keys.append((following, t))
                        elif t.startswith("*k["):
                            score.signatures.append((following, t))
                        elif re.fullmatch(r"\*MM\d+(\.\d+)?", t):
                            score.marks.append((following, float(t[3:])))
                        elif re.fullmatch(r"\*M\d+/\d+", t):
                            num, den = t[2:].split("/")
                            score.meters.append((following, (int(num), int(den))))
                        elif t.startswith("*I") and t[2:3].islower():
                            s.instrument = t[2:]
                    new.append(s)
                i += 1
            if "*x" in tokens:
                first = tokens.index("*x")
                second = tokens.index("*x", first + 1)
                new[first], new[second] = new[second], new[first]
            spines = new
            continue
        if line.startswith("="):
            score.bars.append(next_time())
            continue

        kern_tokens = [(s, t) for s, t in zip(spines, tokens) if s.kind == "**kern" and t != "."]
        if not kern_tokens:
            continue
        now = next_time()
        for spine, token in kern_tokens:
            length = None
            for sub in token.split(" "):
                if "q" in sub or "Q" in sub:
                    continue  # grace notes take no time
                own = duration_quarters(sub)
                if own is not None:
                    length = own
                elif length is None:
                    continue
                if "r" in sub:
                    continue
                pitch = midi_pitch(sub)
                if pitch is None:
                    continue
                continues = ("_" in sub or "]" in sub) and pitch in open_ties
                if continues:
                    index = open_ties[pitch]
                    start, old, p, instrument = score.notes[index]
                    score.notes[index] = (start, now + length - start, p, instrument)
                    if "]" in sub:
                        del open_ties[pitch]
                else:
                    score.notes.append((now, length, pitch, spine.instrument))
                    if "[" in sub:
                        open_ties[pitch] = len(score.notes) - 1
            if length is not None:
                spine.end = now + length
        score.end = max(score.end, max(s.end for s in spines if s.kind == "**kern"))
    return score


def first_at(events, time):
    """The value of the last event at or before `time` (None if none)."""
    value = None
    for t, v in events:
        if t <= time:
            value = v
    return value


FASTEST_COUNTED = 200.0  # BPM: a notated beat faster than this is counted in bars or half bars
SLOWEST_COUNTED = 40.0   # BPM: a notated beat slower than this is counted in halves


def beat_quarters(meter):
    """Quarter notes in the notated beat of a meter: dotted in compound meters."""
    num, den = meter
    note = fractions.Fraction(4, den)
    if num in (6, 9, 12) and den in (4, 8, 16):
        return 3 * note
    return note


def counted_beat(meter, qpm):
    """Quarter notes in the beat a listener counts: the notated beat, unless it is too fast to
    count (then the bar of a triple meter, half the bar of a duple one: a 3/8 presto in one) or
    too slow (then its half)."""
    num, den = meter
    beat = beat_quarters(meter)
    if qpm / float(beat) > FASTEST_COUNTED:
        beats_in_bar = fractions.Fraction(num * 4, den) / beat
        beat *= 3 if beats_in_bar % 3 == 0 else 2
    elif qpm / float(beat) < SLOWEST_COUNTED:
        beat /= 2
    return beat


def tempo_from_words(references):
    text = (references.get("OMD", "") + " " + references.get("ONB", "")).lower()
    for word, bpm in TEMPO_WORDS:
        if word in text:
            return bpm, word
    return 100, None


class Skip(Exception):
    pass


def plan_piece(path, seconds, longest):
    """The piece's opening and its truth, or Skip with the reason."""
    with open(path, encoding="utf-8", errors="replace") as f:
        score = parse_kern(f.read())
    if not score.notes:
        raise Skip("no notes")
    if not score.keys:
        raise Skip("no key stated")
    first_key = score.keys[0][1]
    m = KEY_TOKEN.match(first_key)
    if m.group(3):
        raise Skip("modal key %s" % first_key)
    mark = score.marks[0][1] if score.marks else None
    if mark is not None and not 20 <= mark <= 400:
        raise Skip("metronome mark %g" % mark)
    qpm = mark if mark is not None else tempo_from_words(score.references)[0]
    seconds_per_quarter = 60.0 / qpm

    # The opening: to the first barline at or after `seconds`, else the end, at most `longest`.
    wanted = fractions.Fraction(seconds / seconds_per_quarter).limit_denominator(1000)
    cut = next((b for b in score.bars if b >= wanted and b > 0), score.end)
    if float(cut) * seconds_per_quarter > longest:
        cut = fractions.Fraction(longest / seconds_per_quarter).limit_denominator(1000)
    if float(cut) * seconds_per_quarter < 20.0:
        raise Skip("shorter than 20 s")

    if any(t < cut and k != first_key for t, k in score.keys):
        raise Skip("key changes in the opening")
    if len({s for t, s in score.signatures if t < cut}) > 1:
        raise Skip("key signature changes in the opening")
    if len({m for t, m in score.marks if t < cut}) > 1:
        raise Skip("tempo changes in the opening")
    meter = first_at(score.meters, 0) or (score.meters[0][1] if score.meters else (4, 4))
    if len({m for t, m in score.meters if t < cut}) > 1:
        raise Skip("meter changes in the opening")

    notes = [(s, min(l, cut - s), p, i) for s, l, p, i in score.notes if s < cut and l > 0]
    beat = counted_beat(meter, qpm)
    return {
        "score": score, "notes": notes, "qpm": qpm, "stated": mark is not None, "cut": cut,
        "key": key_name(m.group(1), m.group(2)), "meter": meter,
        "bpm": qpm / float(beat), "beat": beat, "seconds": float(cut) * seconds_per_quarter,
    }


def variable_length(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out)


def write_midi(path, notes, qpm, meter, tail_quarters):
    """A type 1 standard MIDI file: a tempo track and one track per instrument."""
    ticks = 480
    instruments = sorted({i or "piano" for _, _, _, i in notes})
    tracks = []
    num, den = meter
    head = b"\x00\xff\x51\x03" + struct.pack(">I", round(60e6 / qpm))[1:]
    head += b"\x00\xff\x58\x04" + bytes([num, max(0, den.bit_length() - 1), 24, 8])
    end_tick = round((max((s + l for s, l, _, _ in notes), default=0) + tail_quarters) * ticks)
    head += variable_length(end_tick) + b"\xff\x2f\x00"
    tracks.append(head)
    channels = [c for c in range(16) if c != 9]
    for n, instrument in enumerate(instruments):
        channel = channels[n % len(channels)]
        program = PROGRAMS.get(instrument, 0)
        events = []
        for s, l, p, i in notes:
            if (i or "piano") != instrument:
                continue
            on, off = round(s * ticks), round((s + l) * ticks)
            if off <= on:
                continue
            events.append((off, 0, bytes([0x80 | channel, p, 0])))
            events.append((on, 1, bytes([0x90 | channel, p, 84 if program != 47 else 70])))
        events.sort(key=lambda e: (e[0], e[1]))
        data = b"\x00" + bytes([0xC0 | channel, program]) + b"\x00" + bytes([0xB0 | channel, 7, 100])
        last = 0
        for tick, _, message in events:
            data += variable_length(tick - last) + message
            last = tick
        data += b"\x00\xff\x2f\x00"
        tracks.append(data)
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), ticks))
        for t in tracks:
            f.write(b"MTrk" + struct.pack(">I", len(t)) + t)


def render(midi, wav, soundfont, rate, seconds):
    raw = wav + ".raw.wav"
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.5", "-r", str(rate), "-F", raw, "-T", "wav", soundfont, midi],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The opening and a second of its last sound, faded, peaks at -1 dBFS, 16-bit stereo.
    length = seconds + 1.0
    subprocess.run(["sox", raw, "-b", "16", "-c", "2", wav, "trim", "0", "%.3f" % length,
                    "fade", "t", "0", "%.3f" % length, "1.0", "gain", "-n", "-1"], check=True)
    os.remove(raw)


def collection_of(path, root):
    return os.path.relpath(path, root).split(os.sep)[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("snapshots")
    ap.add_argument("out")
    ap.add_argument("--per-collection", type=int, default=14, help="pieces at most from each top folder")
    ap.add_argument("--seconds", type=float, default=30.0, help="the opening ends at the first barline after this")
    ap.add_argument("--longest", type=float, default=60.0, help="seconds at most")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep-audio", action="store_true", help="keep WAV files already there; rewrite the truth only")
    args = ap.parse_args()

    root = os.path.abspath(args.snapshots)
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs if f.endswith(".krn"))
    eligible, skipped = {}, {}
    for path in files:
        try:
            plan = plan_piece(path, args.seconds, args.longest)
        except Skip as e:
            skipped[str(e)] = skipped.get(str(e), 0) + 1
            continue
        except (ValueError, IndexError, KeyError, ZeroDivisionError) as e:
            reason = "unreadable (%s)" % type(e).__name__
            skipped[reason] = skipped.get(reason, 0) + 1
            continue
        eligible.setdefault(collection_of(path, root), []).append((path, plan))

    # At most --per-collection pieces from each collection, spread evenly over its sorted files.
    chosen = []
    for collection, pieces in sorted(eligible.items()):
        count = min(len(pieces), args.per_collection)
        for k in range(count):
            path, plan = pieces[k * len(pieces) // count]
            chosen.append((path, collection, plan))

    os.makedirs(os.path.join(args.out, "wav"), exist_ok=True)
    os.makedirs(os.path.join(args.out, "midi"), exist_ok=True)
    rows = []

    def one(index, path, collection, plan):
        name = "%s-%s" % (collection.split("+")[-1], os.path.splitext(os.path.basename(path))[0])
        name = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
        soundfont = SOUNDFONTS[index % len(SOUNDFONTS)]
        rate = RATES[(index // len(SOUNDFONTS)) % len(RATES)]
        midi = os.path.join(args.out, "midi", name + ".mid")
        wav = os.path.join(args.out, "wav", name + ".wav")
        if not (args.keep_audio and os.path.exists(wav)):
            write_midi(midi, plan["notes"], plan["qpm"], plan["meter"], tail_quarters=0)
            render(midi, wav, soundfont, rate, plan["seconds"])
        num, den = plan["meter"]
        compound = num in (6, 9, 12) and den in (4, 8, 16)
        tags = [collection.split("+")[-1], "sr44k" if rate == 44100 else "sr48k",
                os.path.splitext(os.path.basename(soundfont))[0],
                "compound" if compound else "simple", "meter%d-%d" % (num, den),
                "tempo-stated" if plan["stated"] else "tempo-from-word"]
        composer = plan["score"].references.get("COM", "")
        title = plan["score"].references.get("OTL", "") or plan["score"].references.get("OPT", "")
        beat = plan["beat"]
        notes = "%s: %s; %d/%d, counted beat %s quarter notes at %.1f BPM (*MM%g)%s" % (
            composer, title, num, den, beat, plan["bpm"], plan["qpm"], "" if plan["stated"] else " from the tempo word")
        return {"file": "wav/%s.wav" % name, "key": plan["key"], "bpm": "%.3f" % plan["bpm"], "notes": notes,
                "duration_s": "%.2f" % (plan["seconds"] + 1.0), "sample_rate": rate, "tags": ";".join(tags),
                "midi": "midi/%s.mid" % name, "stated": plan["stated"]}

    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as ex:
        futures = [ex.submit(one, i, *c) for i, c in enumerate(chosen)]
        rows = [f.result() for f in futures]

    columns = ["file", "key", "bpm", "notes", "duration_s", "sample_rate", "tags", "midi"]
    for name, keep in (("truth.csv", lambda r: True), ("truth-tempo.csv", lambda r: r["stated"])):
        with open(os.path.join(args.out, name), "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=columns, extrasaction="ignore")
            w.writeheader()
            for r in rows:
                if keep(r):
                    w.writerow(r)

    by_collection = {}
    for _, c, _ in chosen:
        by_collection[c] = by_collection.get(c, 0) + 1
    print("%d pieces (%d with a stated tempo)" % (len(rows), sum(r["stated"] for r in rows)))
    for c, n in sorted(by_collection.items()):
        print("  %-45s %d" % (c, n))
    print("skipped:")
    for reason, n in sorted(skipped.items(), key=lambda x: -x[1]):
        print("  %-45s %d" % (reason, n))


if __name__ == "__main__":
    sys.exit(main())
