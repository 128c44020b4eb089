#!/usr/bin/python3
"""Writes a gzip'ed tar package whose members are described in JSON, hostile ones included.

Usage: make_package.py OUT MEMBERS_JSON [badheader]
Each member: {"name", "type": file|dir|symlink|hardlink|fifo|chr, "data", "repeat", "mode", "link"}.
"badheader" damages the header of the second member after the archive is written.
"""
import gzip
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "chr": tarfile.CHRTYPE,
}


def main():
    out, members = sys.argv[1], json.loads(sys.argv[2])
    bad_header = len(sys.argv) > 3 and sys.argv[3] == "badheader"
    raw = io.BytesIO()
    offsets = []
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for m in members:
            info = tarfile.TarInfo(m["name"])
            info.type = TYPES[m.get("type", "file")]
            info.mode = m.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.mtime = 1700000000
            info.linkname = m.get("link", "")
            data = None
            if info.type == tarfile.REGTYPE:
                data = m.get("data", "").encode() * m.get("repeat", 1)
                info.size = len(data)
            offsets.append(raw.tell())
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    body = bytearray(raw.getvalue())
    if bad_header:
        body[offsets[1] + 100] ^= 0x55  # inside the mode field: the checksum no longer matches
    with open(out, "wb") as f:
        f.write(gzip.compress(bytes(body)))


main()
