#!/usr/bin/python3
"""Prints what an audio file's tags hold as mutagen reads them, one line per item, sorted: every
ID3v2 frame, every Vorbis comment and vendor string, every FLAC metadata block but padding and
the comment block. The tests compare these lines before and after a run of the tool, a reading
independent of the TagLib the tool writes with. Exit status 1 when mutagen cannot read the file."""
import hashlib
import sys

import mutagen
from mutagen.flac import FLAC
from mutagen.id3 import ID3

OWNED_FRAMES = {"TKEY", "TBPM"}
OWNED_COMMENTS = {"KEY", "INITIALKEY", "BPM"}


def lines(path, owned):
    f = mutagen.File(path)
    if f is None:
        raise ValueError("not an audio file mutagen knows")
    out = ["kind " + type(f).__name__]
    tags = f.tags
    if isinstance(tags, ID3):
        for frame in tags.values():
            shown = "owned " if frame.FrameID in OWNED_FRAMES else ""
            if owned or not shown:
                out.append("%sframe %s %r" % (shown, frame.FrameID, frame))
    elif tags is not None:
        out.append("vendor %r" % tags.vendor)
        for name, value in tags:
            shown = "owned " if name.upper() in OWNED_COMMENTS else ""
            if owned or not shown:
                out.append("%scomment %s=%r" % (shown, name.upper(), value))
    if isinstance(f, FLAC):
        for block in f.metadata_blocks:
            if block.code not in (1, 4):
                out.append("block %d %s" % (block.code, hashlib.sha256(block.write()).hexdigest()))
    return sorted(out)


def main():
    # --all also prints the fields the tool writes, marked "owned"; --others leaves them out.
    owned = sys.argv[1] == "--all"
    try:
        for line in lines(sys.argv[2], owned):
            print(line)
    except Exception as error:  # what mutagen cannot read is reported, not hidden
        print("unreadable: %r" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
