#!/usr/bin/env python3
"""Line differences computed with Python's difflib, the reference the line
comparison of the version store is checked against.

Usage: difflib_reference.py FOLDER COUNT
For each case N in 0..COUNT-1 reads FOLDER/N.old and FOLDER/N.new (bytes)
and prints one JSON line: the matching blocks, the operations, the grouped
operations (3 lines of context), the added and deleted counts over every
operation, and the unified hunks built from the groups.
"""
import difflib
import json
import sys


def lines(data):
    if not data:
        return []
    if data.endswith(b"\n"):
        data = data[:-1]
    return data.split(b"\n")


def text(line):
    return line.decode("utf-8", "surrogateescape")


def case(folder, n):
    with open("%s/%d.old" % (folder, n), "rb") as f:
        a = lines(f.read())
    with open("%s/%d.new" % (folder, n), "rb") as f:
        b = lines(f.read())
    m = difflib.SequenceMatcher(None, a, b)  # no junk, automatic popular lines
    codes = list(m.get_opcodes())  # grouping rewrites the cached list in place
    added = sum(j2 - j1 for t, i1, i2, j1, j2 in codes if t in ("insert", "replace"))
    deleted = sum(i2 - i1 for t, i1, i2, j1, j2 in codes if t in ("delete", "replace"))
    groups = list(m.get_grouped_opcodes(3))
    hunks = []
    for g in groups:
        first, last = g[0], g[-1]
        old_lines = last[2] - first[1]
        new_lines = last[4] - first[3]
        body = []
        for t, i1, i2, j1, j2 in g:
            if t == "equal":
                body += [["context", text(x)] for x in a[i1:i2]]
            if t in ("delete", "replace"):
                body += [["del", text(x)] for x in a[i1:i2]]
            if t in ("insert", "replace"):
                body += [["add", text(x)] for x in b[j1:j2]]
        hunks.append([first[1] + 1 if old_lines > 0 else first[1], old_lines,
                      first[3] + 1 if new_lines > 0 else first[3], new_lines, body])
    return {
        "blocks": [list(x) for x in m.get_matching_blocks()],
        "codes": [list(c) for c in codes],
        "groups": [[list(c) for c in g] for g in groups],
        "added": added,
        "deleted": deleted,
        "hunks": hunks,
    }


def main():
    folder, count = sys.argv[1], int(sys.argv[2])
    out = sys.stdout
    for n in range(count):
        out.write(json.dumps(case(folder, n), ensure_ascii=True) + "\n")


main()
