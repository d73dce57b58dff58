#!/usr/bin/env python3
"""Checks every #include of src/ and cmd/ against the arrows HACKING.md draws.

Usage: check.py [ROOT]   (ROOT: the repository, default: two folders up)

A part is a folder of src/ (src/platform counts as one part) or cmd. An
include that names a header of another part must follow an arrow of ALLOWED;
each one that does not is printed as "file:line: includes "x": why" and the
exit status is 1. Standard, system and third-party headers are not parts and
are never checked.
"""
import os
import re
import sys

SOURCES = ("s3exporter", "netbox_exporter")

# Arrows only point down (HACKING.md, "The parts and their arrows").
ALLOWED = {
    "platform": set(),
    "config": {"platform"},
    "targets": {"config", "platform"},
    "telemetry": {"platform"},
    "s3exporter": {"targets", "telemetry", "config", "platform"},
    "netbox_exporter": {"targets", "telemetry", "config", "platform"},
    "cmd": {"s3exporter", "netbox_exporter", "targets", "telemetry", "config", "platform"},
}

# Includes that break an arrow today, each to be deleted with the include.
# (file, included header)
EXCEPTIONS = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
EXTENSIONS = (".h", ".hpp", ".cpp", ".cc", ".inc")


def part_of(path):
    """The part a repository-relative path belongs to, or None."""
    bits = path.split("/")
    if bits[0] == "cmd":
        return "cmd"
    if bits[0] == "src" and len(bits) > 2:
        return bits[1]
    return None


def resolve(root, including, name, quoted):
    """The repository-relative path of an included project header, or None."""
    candidates = []
    if quoted:
        candidates.append(os.path.join(os.path.dirname(including), name))
    # The include directories of every module: src/ and the repository.
    candidates += [os.path.join("src", name), name]
    for c in candidates:
        c = os.path.normpath(c)
        if part_of(c) and os.path.isfile(os.path.join(root, c)):
            return c
    return None


def why_not(source, target):
    """Why the part source may not include the part target; None when it may."""
    if source == target:
        return None
    if source not in ALLOWED:
        return "%s is no part of the table in tests/include_graph/check.py; add its arrows there" % source
    if target in ALLOWED[source]:
        return None
    if source in SOURCES and target in SOURCES:
        return "the two sources never include each other"
    if source == "platform":
        return "platform knows nothing of the parts above it"
    if target == "cmd":
        return "nothing under src/ includes cmd/"
    allowed = ", ".join(sorted(ALLOWED[source])) or "nothing outside itself"
    return "%s may include only %s" % (source, allowed)


def check(root, exceptions=EXCEPTIONS):
    """The broken arrows under root as printable lines, then the unused exceptions."""
    broken, used = [], set()
    for top in ("src", "cmd"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for f in sorted(files):
                if not f.endswith(EXTENSIONS):
                    continue
                path = os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")
                source = part_of(path)
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        name = m.group(2)
                        header = resolve(root, path, name, m.group(1) == '"')
                        if header is None:
                            continue
                        reason = why_not(source, part_of(header))
                        if reason is None:
                            continue
                        if (path, name) in exceptions:
                            used.add((path, name))
                            continue
                        broken.append('%s:%d: includes "%s": %s' % (path, number, name, reason))
    # An exception whose include is gone must go too, or the arrow could
    # come back unnoticed.
    stale = ['%s: no longer includes "%s": delete it from EXCEPTIONS in tests/include_graph/check.py' % e
             for e in sorted(set(exceptions) - used)]
    return broken + stale


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    if not os.path.isdir(os.path.join(root, "src")):
        print("no src/ under %s" % root, file=sys.stderr)
        return 2
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
