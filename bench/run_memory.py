#!/usr/bin/env python3
"""Peak RSS of one NetBox run against the loopback fake, to state the memory
a run needs per record and per byte of target file. Three runs: N devices
with one endpoint, N with four endpoints (same records, about four times the
file), 2N with one endpoint (twice the records). The per-byte figure is the
RSS difference of the first two over their file-size difference; the
per-record figure is the difference of the first and third, less what their
file-size difference costs at that rate.

Usage: bench/run_memory.py BINARY [N]
NB_MEM_LABELS=1 adds four netbox.labels (role, tenant, tags, a custom field),
for what they cost per record.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "0123456789abcdef0123456789abcdef01234567"
ENDPOINT = '            - suffix: {{v4: ":{p}"}}\n'
LABELS = ("  labels:\n    - {name: role, field: role.slug}\n    - {name: tenant, field: tenant.name}\n"
          "    - {name: tags, field: tags}\n    - {name: owner, field: custom_fields.owner}\n")


def run(binary, devices, endpoints):
    tmp = tempfile.mkdtemp(prefix="run-mem-")
    fake = subprocess.Popen([SRC + "/tests/fakes/netbox.py", "--generate-devices", str(devices), "--page-size",
                             "1000", "--token", "Token " + TOKEN, "--config-context-bytes", "0"],
                            stdout=subprocess.PIPE)
    port = int(fake.stdout.readline())
    models = ", ".join("model-%02d" % n for n in range(20))
    cfg = os.path.join(tmp, "config.yml")
    with open(cfg, "w") as f:
        labels = LABELS if os.environ.get("NB_MEM_LABELS") else ""
        f.write('netbox:\n  fqdn: "127.0.0.1:%d"\n  token: %s\n  cron: "0 0 1 1 *"\n%s  key:\n'
                "    - models: [%s]\n      targets:\n        - name: a.json\n          path: %s\n"
                "          endpoints:\n" % (port, TOKEN, labels, models, tmp))
        for i in range(endpoints):
            f.write(ENDPOINT.format(p=9100 + i))
    err = os.path.join(tmp, "err")
    with open(err, "w") as e:
        p = subprocess.Popen([binary, "-config", cfg], stderr=e, stdout=subprocess.DEVNULL, cwd=tmp)
    hwm = 0
    for _ in range(6000):
        with open("/proc/%d/status" % p.pid) as s:
            for line in s:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1]) * 1024
        if "Targets created" in open(err).read():
            break
        time.sleep(0.05)
    p.kill()
    p.wait()
    fake.kill()
    fake.wait()
    size = os.path.getsize(os.path.join(tmp, "a.json"))
    shutil.rmtree(tmp)
    return hwm, size


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    a = run(binary, n, 1)
    b = run(binary, n, 4)
    c = run(binary, 2 * n, 1)
    per_byte = (b[0] - a[0]) / (b[1] - a[1])
    per_record = ((c[0] - a[0]) - per_byte * (c[1] - a[1])) / n
    for label, r in (("N, 1 endpoint", a), ("N, 4 endpoints", b), ("2N, 1 endpoint", c)):
        print("%-16s peak RSS %7.1f MB, target file %7.1f MB" % (label, r[0] / 1e6, r[1] / 1e6))
    print("N = %d: %.2f bytes of RSS per byte of target file, %.0f bytes per record" % (n, per_byte, per_record))


if __name__ == "__main__":
    main()
