#!/usr/bin/env python3
"""The suite's private TMPDIR, a ctest fixture around every test.

setup DIR: makes DIR empty, open to all like /tmp (some tests give up root).
check DIR: fails, naming them, when entries are left in DIR after the
suite, then removes them so the next run starts clean. Every test runs
with TMPDIR=DIR, so all it made there is the suite's own, whatever else
runs on the machine at the same time."""
import os
import shutil
import stat
import sys


def clear(d):
    for name in os.listdir(d):
        p = os.path.join(d, name)
        for root, dirs, _ in os.walk(p):
            for sub in dirs:
                os.chmod(os.path.join(root, sub), 0o755)
        if os.path.isdir(p) and not os.path.islink(p):
            os.chmod(p, 0o755)
            shutil.rmtree(p, ignore_errors=True)
        else:
            os.unlink(p)


def main():
    mode, d = sys.argv[1], sys.argv[2]
    if mode == "setup":
        os.makedirs(d, exist_ok=True)
        clear(d)
        os.chmod(d, 0o777 | stat.S_ISVTX)
        return 0
    left = []
    for root, dirs, files in os.walk(d):
        left += [os.path.relpath(os.path.join(root, n), d) for n in sorted(dirs + files)]
    if not left:
        return 0
    print("left behind in the tests' TMPDIR %s:" % d)
    for p in left[:200]:
        print("  " + p)
    clear(d)
    return 1


if __name__ == "__main__":
    sys.exit(main())
