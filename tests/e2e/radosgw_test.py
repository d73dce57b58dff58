#!/usr/bin/env python3
"""The built service against a real S3 server: a throw-away Ceph radosgw on
loopback (tests/fakes/radosgw.py), which checks SigV4 for real.

Usage: radosgw_test.py path/to/sdsync

Its S3 Select answers "SELECT * FROM S3Object" with an error text inside a
Records event and no End event, so select mode must keep the files; get mode
(select: no) reads the objects with signed GETs and writes them.
"""

import json
import shutil
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import radosgw  # noqa: E402

BINARY = None
GW = None
ACCESS_KEY = "SDSYNCRGWTEST0000001"
SECRET = "sdsync/radosgw+test/secret0123456789abcd"

CSV = b"ip,name,zone,notificationtype\n192.0.2.1,web-1,dc1,prod\n"
JSON = b'{"a": [{"ip": "192.0.2.1", "name": "web-1", "zone": "dc1", "notificationtype": "prod"}]}'
# CRLF, a comment, a quoted field with the delimiter and a doubled quotation mark.
CSV_RICH = (b"# exported\r\nip;name;zone;notificationtype\r\n192.0.2.1;\"web;1\";dc1;prod\r\n"
            b"2001:db8::1;\"say \"\"hi\"\"\";dc2;page\r\n")
# The target files get mode must write for them, byte for byte.
EXPECTED = """[
  {
    "labels": {
      "name": "web-1",
      "notificationtype": "prod",
      "target_ip": "192.0.2.1",
      "zone": "dc1"
    },
    "targets": [
      "192.0.2.1:9100"
    ]
  }
]"""
EXPECTED_RICH = """[
  {
    "labels": {
      "name": "web;1",
      "notificationtype": "prod",
      "target_ip": "192.0.2.1",
      "zone": "dc1"
    },
    "targets": [
      "192.0.2.1:9100"
    ]
  },
  {
    "labels": {
      "name": "say \\"hi\\"",
      "notificationtype": "page",
      "target_ip": "2001:db8::1",
      "zone": "dc2"
    },
    "targets": [
      "[2001:db8::1]:9100"
    ]
  }
]"""


def setUpModule():
    global GW
    GW = radosgw.Cluster(ACCESS_KEY, SECRET)
    GW.start()  # a failure raises with the daemons' logs: never a skip
    print("radosgw up in %.1f s" % GW.seconds, file=sys.stderr, flush=True)
    GW.create_bucket("inventory")
    GW.put("inventory", "inv/hosts.csv", CSV)
    GW.put("inventory", "inv/hosts.json", JSON)
    GW.put("inventory", "inv/rich.csv", CSV_RICH)


def tearDownModule():
    if GW is not None:
        t0 = time.monotonic()
        GW.stop()
        print("radosgw stopped in %.1f s" % (time.monotonic() - t0), file=sys.stderr, flush=True)


def run_service(names, secret=SECRET, select=True):
    """Runs one start-up S3 run over the keys; returns (dir, log messages, raw log)."""
    d = tempfile.mkdtemp(prefix="sdsync-rgw-")
    keys = "".join(
        "    - {folder: inv, name: %s, field_delimiter: \"%s\", record_delimiter: \"%s\",\n"
        "       targets: [{name: %s.out, path: %s, endpoints: [{prefix: {v6: \"[\"}, suffix: {v4: \":9100\", v6: \"]:9100\"}}]}]}\n"
        % (n, ";" if n == "rich.csv" else ",", "\\r\\n" if n == "rich.csv" else "\\n", n, d) for n in names)
    config = os.path.join(d, "config.yml")
    with open(config, "w") as f:
        f.write("s3:\n  bucket: inventory\n  region: us-east-1\n  cron: \"@every 1h\"\n  select: %s\n  key:\n"
                % ("yes" if select else "no") + keys)
    for n in names:
        with open(os.path.join(d, n + ".out"), "w") as f:
            f.write("previous")
    env = {k: v for k, v in os.environ.items()
           if k not in ("AWS_PROFILE", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy")}
    env.update(AWS_ACCESS_KEY_ID=ACCESS_KEY, AWS_SECRET_ACCESS_KEY=secret, AWS_ENDPOINT_URL=GW.url,
               AWS_EC2_METADATA_DISABLED="true", AWS_CONFIG_FILE=os.path.join(d, "none"),
               AWS_SHARED_CREDENTIALS_FILE=os.path.join(d, "none"))
    p = subprocess.Popen([BINARY, "-config", config], stderr=subprocess.PIPE, env=env)
    log = b""
    deadline = time.monotonic() + 60
    # The service runs once at start, then waits for its schedule: stop it there.
    while b"Application started" not in log and time.monotonic() < deadline:
        line = p.stderr.readline()
        if not line:
            break
        log += line
    p.send_signal(signal.SIGTERM)
    _, rest = p.communicate(timeout=30)
    log += rest
    text = log.decode(errors="replace")
    msgs = []
    for line in text.splitlines():
        try:
            msgs.append(json.loads(line).get("msg", ""))
        except ValueError:
            pass
    return d, msgs, text


def content(d, name):
    with open(os.path.join(d, name + ".out")) as f:
        return f.read()


class Entries:
    def assertEntry(self, msgs, prefix, contains, text):
        self.assertTrue(any(m.startswith(prefix) and contains in m for m in msgs),
                        "no entry %r containing %r in:\n%s" % (prefix, contains, text))


class SelectModeAgainstRadosgw(unittest.TestCase, Entries):
    def test_failures_keep_the_files(self):
        cases = [
            # name, keys, secret, entry prefix, text the entry must hold
            ("select answered with an error text and no End", ["hosts.csv", "hosts.json"], SECRET,
             "Failed to read contents", ""),
            ("wrong secret", ["hosts.csv"], "wrong" + SECRET, "Failed to get contents: ", "SignatureDoesNotMatch"),
            ("missing key", ["absent.csv"], SECRET, "Failed to get contents: ", "NoSuchKey"),
        ]
        for name, keys, secret, prefix, contains in cases:
            with self.subTest(name):
                d, msgs, text = run_service(keys, secret)
                self.addCleanup(shutil.rmtree, d, True)
                self.assertIn("Application started", msgs, text)
                self.assertEqual(sum(m.startswith(prefix) for m in msgs), len(keys), text)
                self.assertEntry(msgs, prefix, contains, text)
                print("%s: %s" % (name, [m for m in msgs if m.startswith(prefix)][0]), file=sys.stderr)
                for k in keys:
                    self.assertIn("Targets kept: " + os.path.join(d, k + ".out"), msgs, text)
                    self.assertEqual(content(d, k), "previous", name)
                self.assertNotIn(SECRET, text)

    def test_objects_are_there_and_signatures_checked(self):
        # Guards the cases above: the objects exist and a good signature reads them.
        self.assertEqual(GW.request("GET", "/inventory/inv/hosts.csv"), (200, CSV))
        status, body = GW.request("GET", "/inventory/inv/hosts.csv", secret="wrong")
        self.assertEqual(status, 403)
        self.assertIn(b"SignatureDoesNotMatch", body)


class GetModeAgainstRadosgw(unittest.TestCase, Entries):
    def test_objects_become_byte_exact_files(self):
        names = ["hosts.csv", "hosts.json", "rich.csv"]
        d, msgs, text = run_service(names, select=False)
        self.addCleanup(shutil.rmtree, d, True)
        for name, want in (("hosts.csv", EXPECTED), ("hosts.json", EXPECTED), ("rich.csv", EXPECTED_RICH)):
            self.assertEqual(content(d, name), want, name + "\n" + text)
            self.assertIn("Targets created: " + os.path.join(d, name + ".out"), msgs, text)
        self.assertFalse(any(m.startswith("Failed") for m in msgs), text)

    def test_failures_keep_the_files(self):
        cases = [
            ("wrong secret", ["hosts.csv", "hosts.json"], "wrong" + SECRET, "SignatureDoesNotMatch"),
            ("missing key", ["absent.csv"], SECRET, "NoSuchKey"),
        ]
        for name, keys, secret, contains in cases:
            with self.subTest(name):
                d, msgs, text = run_service(keys, secret, select=False)
                self.addCleanup(shutil.rmtree, d, True)
                prefix = "Failed to get contents: S3 GetObject s3://inventory/inv/"
                self.assertEqual(sum(m.startswith(prefix) for m in msgs), len(keys), text)
                self.assertEntry(msgs, prefix, contains, text)
                print("get mode, %s: %s" % (name, [m for m in msgs if m.startswith(prefix)][0]), file=sys.stderr)
                for k in keys:
                    self.assertIn("Targets kept: " + os.path.join(d, k + ".out"), msgs, text)
                    self.assertEqual(content(d, k), "previous", name)
                self.assertNotIn(SECRET, text)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
