#!/usr/bin/env python3
"""The include-graph check on a small tree of its own: every arrow HACKING.md
forbids is named with its file and include, the allowed ones pass."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402

# One header per part, each including what its arrows allow.
TREE = {
    "src/platform/log/log.h": '#include <string>\n#include "platform/status/status.h"\n',
    "src/platform/status/status.h": "#include <curl/curl.h>\n",
    "src/config/config.h": '#include "platform/log/log.h"\n',
    "src/targets/targets.h": '#include "config/config.h"\n#include "platform/log/log.h"\n',
    "src/telemetry/telemetry.h": '#include "platform/log/log.h"\n',
    "src/s3exporter/s3exporter.h": '#include "targets/targets.h"\n#include "telemetry/telemetry.h"\n',
    "src/s3exporter/decode.cpp": '#include "s3exporter.h"\n',
    "src/netbox_exporter/netbox_exporter.h": '#include "targets/targets.h"\n',
    "cmd/svc/start.h": '#include "s3exporter/s3exporter.h"\n#include "netbox_exporter/netbox_exporter.h"\n',
}


class IncludeGraph(unittest.TestCase):
    def setUp(self):
        self.fresh_tree()

    def fresh_tree(self):
        self.root = tempfile.mkdtemp(prefix="sdsync-includes-")
        self.addCleanup(shutil.rmtree, self.root)
        for path, text in TREE.items():
            self.write(path, text)

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as f:
            f.write(text)

    def test_allowed_arrows_pass(self):
        self.assertEqual(check.check(self.root, exceptions=set()), [])

    def test_each_wrong_arrow_is_named(self):
        cases = [
            ("src/platform/log/log.cpp", "config/config.h", "platform knows nothing of the parts above it"),
            ("src/platform/status/status.h", "targets/targets.h", "platform knows nothing"),
            ("src/s3exporter/s3exporter.h", "netbox_exporter/netbox_exporter.h",
             "the two sources never include each other"),
            ("src/netbox_exporter/page.cpp", "s3exporter/s3exporter.h", "the two sources never include each other"),
            ("src/targets/targets.cpp", "s3exporter/s3exporter.h", "targets may include only config, platform"),
            ("src/targets/targets.cpp", "telemetry/telemetry.h", "targets may include only config, platform"),
            ("src/targets/targets.cpp", "cmd/svc/start.h", "nothing under src/ includes cmd/"),
            ("src/config/config.cpp", "targets/targets.h", "config may include only platform"),
            ("src/telemetry/telemetry.cpp", "config/config.h", "telemetry may include only platform"),
            ("src/s3exporter/s3exporter.cpp", "cmd/svc/start.h", "nothing under src/ includes cmd/"),
            ("src/inventory/x.cpp", "config/config.h", "inventory is no part of the table"),
        ]
        for path, header, reason in cases:
            with self.subTest(path=path, header=header):
                self.fresh_tree()
                self.write(path, '#include <vector>\n#include "%s"\n' % header)
                got = check.check(self.root, exceptions=set())
                line = TREE.get(path, "").count("\n") + 2
                self.assertEqual(len(got), 1, got)
                self.assertTrue(got[0].startswith('%s:%d: includes "%s": ' % (path, line, header)), got)
                self.assertIn(reason, got[0])

    def test_angle_brackets_and_spacing_count_too(self):
        self.write("src/platform/log/log.cpp", '#  include <config/config.h>\n')
        self.assertEqual(check.check(self.root, exceptions=set()),
                         ['src/platform/log/log.cpp:1: includes "config/config.h": '
                          "platform knows nothing of the parts above it"])

    def test_exception_passes_only_while_its_include_is_there(self):
        self.write("src/targets/targets.cpp", '#include "telemetry/telemetry.h"\n')
        exceptions = {("src/targets/targets.cpp", "telemetry/telemetry.h")}
        self.assertEqual(check.check(self.root, exceptions), [])
        os.remove(os.path.join(self.root, "src/targets/targets.cpp"))
        got = check.check(self.root, exceptions)
        self.assertEqual(len(got), 1, got)
        self.assertIn('src/targets/targets.cpp: no longer includes "telemetry/telemetry.h"', got[0])


if __name__ == "__main__":
    unittest.main()
