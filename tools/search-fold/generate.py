#!/usr/bin/env python3
"""Writes src/db/search_fold_table.cpp: the search's folding of each code point that it
changes. A code point folds to its full Unicode case folding (Python's str.casefold),
each resulting character stripped of the combining marks of the diacritic blocks
(canonical decomposition, marks removed, recomposed); such a mark alone folds to nothing.
Run again when Python's Unicode version moves:  tools/search-fold/generate.py
"""
import pathlib
import sys
import unicodedata

MARK_BLOCKS = [(0x0300, 0x036F), (0x1AB0, 0x1AFF), (0x1DC0, 0x1DFF), (0x20D0, 0x20FF), (0xFE20, 0xFE2F)]


def is_mark(ch):
    c = ord(ch)
    return any(a <= c <= b for a, b in MARK_BLOCKS) and unicodedata.category(ch).startswith("M")


def strip(ch):
    if is_mark(ch):
        return ""
    d = unicodedata.normalize("NFD", ch)
    if not any(is_mark(x) for x in d):
        return ch
    return unicodedata.normalize("NFC", "".join(x for x in d if not is_mark(x)))


def fold(ch):
    return "".join(strip(x) for x in ch.casefold())


def main():
    rows = []
    for c in range(0x80, 0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        ch = chr(c)
        f = fold(ch)
        if f == ch:
            continue
        assert not any(x in "%_\0" for x in f), hex(c)
        assert not any("A" <= x <= "Z" for x in f), hex(c)
        assert fold(f) == f if len(f) == 1 else "".join(fold(x) for x in f) == f, hex(c)
        rows.append((c, f.encode("utf-8")))
    out = pathlib.Path(__file__).resolve().parents[2] / "src/db/search_fold_table.cpp"
    lines = [
        "// Written by tools/search-fold/generate.py (Unicode %s); do not edit." % unicodedata.unidata_version,
        "// Every non-ASCII code point the search's folding changes, in order, with what it",
        "// becomes in UTF-8 (empty: a diacritic mark, dropped).",
        '#include "db/search_fold.h"',
        "",
        "namespace tesmira::db::detail {",
        "",
        "// clang-format off",
        "extern const FoldEntry kFoldTable[] = {",
    ]
    for c, b in rows:
        lit = "".join("\\x%02x" % x for x in b)
        lines.append('    {0x%X, %d, "%s"},' % (c, len(b), lit))
    lines += [
        "};",
        "// clang-format on",
        "",
        "extern const std::size_t kFoldTableSize = sizeof(kFoldTable) / sizeof(kFoldTable[0]);",
        "",
        "}  // namespace tesmira::db::detail",
        "",
    ]
    out.write_text("\n".join(lines))
    print("%d entries, longest %d bytes" % (len(rows), max(len(b) for _, b in rows)), file=sys.stderr)


main()
