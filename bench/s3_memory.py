#!/usr/bin/env python3
"""Peak RSS of one S3 run against the loopback fake S3, to state the memory a
run needs per record and per byte of target file, in both modes (select: yes
and select: no). The object is a CSV inventory of 100-byte rows (short
fields, as bench/s3_bench.sh). Per mode, five runs: 0 rows (the process
alone), N rows with no endpoint (the records, target file "null"), N rows
with one endpoint, N with four (same records, about four times the file), 2N
with one, and N with one whose names are 40 bytes long (past the 15 a record
keeps inline). The per-byte figure is the RSS difference of N/1 and N/4 over
their file-size difference; the per-record figure is that of N/1 and 2N/1,
less what their file-size difference costs at that rate; the cost of a long
name is that of N/1 and the long-name run, less the same.

With --bombs MB instead of N: the peak RSS of one run over an object of
one record of MB megabytes of commas (MB million empty fields), and over one
of a single MB-megabyte field with no delimiter, in both modes, and the size
of the largest log entry each wrote.

Usage: bench/s3_memory.py BINARY [N | --bombs MB]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CRED = ("AKIDMEM", "mem-secret")


def write_object(path, rows, name_bytes=0):
    with open(path, "w") as f:
        f.write("ip,name,zone,notificationtype,rack,note\n")
        for i in range(rows):
            name = ("device-%d" % i).rjust(name_bytes, "d")
            row = "10.%d.%d.%d,%s,eu-west-1a,team-email,rack-7," % (i >> 16, (i >> 8) & 255, i & 255, name)
            f.write(row + "x" * (99 - len(row)) + "\n")


def run(binary, port, tmp, key, select, endpoints, stop_at_error=True):
    out = os.path.join(tmp, "out")
    os.makedirs(out, exist_ok=True)
    cfg = os.path.join(tmp, "config.yml")
    with open(cfg, "w") as f:
        f.write('s3:\n  bucket: mem\n  region: us-east-1\n  cron: "@every 24h"\n  select: %s\n  key:\n'
                "    - folder: inv\n      name: %s\n      targets:\n        - name: a.json\n"
                "          path: %s\n          endpoints:%s\n"
                % ("yes" if select else "no", key, out, "" if endpoints else " []"))
        for i in range(endpoints):
            f.write('            - suffix: {v4: ":%d"}\n' % (9100 + i))
    env = dict(os.environ, AWS_ACCESS_KEY_ID=CRED[0], AWS_SECRET_ACCESS_KEY=CRED[1],
               AWS_ENDPOINT_URL="http://127.0.0.1:%d" % port, AWS_EC2_METADATA_DISABLED="true",
               AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null")
    for name in ("AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_SESSION_TOKEN", "HTTP_PROXY",
                 "HTTPS_PROXY", "http_proxy", "https_proxy"):
        env.pop(name, None)
    err = os.path.join(tmp, "err")
    with open(err, "w") as e:
        p = subprocess.Popen([binary, "-config", cfg], stderr=e, stdout=subprocess.DEVNULL, env=env)
    hwm = None
    for _ in range(6000):
        text = open(err).read()
        if "Targets created" in text or (stop_at_error and '"level":"error"' in text) or '"level":"fatal"' in text:
            with open("/proc/%d/status" % p.pid) as s:
                for line in s:
                    if line.startswith("VmHWM:"):
                        hwm = int(line.split()[1]) * 1024
            break
        time.sleep(0.02)
    p.kill()
    p.wait()
    if hwm is None or "Targets created" not in open(err).read():
        sys.exit("run failed:\n" + open(err).read()[:2000])
    longest = max(len(line) for line in open(err, "rb"))
    return hwm, os.path.getsize(os.path.join(out, "a.json")), longest


def bombs(binary, mb, tmp, start_fake):
    inv = os.path.join(tmp, "s3", "mem", "inv")
    for name, byte in (("commas.csv", b","), ("field.csv", b"1")):
        with open(os.path.join(inv, name), "wb") as f:
            f.write(b"h\n")
            for _ in range(mb):
                f.write(byte * 1000000)
            f.write(b"\n")
    fake, port = start_fake()
    try:
        for select in (True, False):
            for name in ("commas.csv", "field.csv"):
                hwm, _, longest = run(binary, port, tmp, name, select, 1, stop_at_error=False)
                print("select: %-3s %d MB %-10s peak RSS %7.1f MB, longest log line %d bytes"
                      % ("yes" if select else "no", mb, name, hwm / 1e6, longest))
    finally:
        fake.kill()
        fake.wait()


def main():
    binary = sys.argv[1]
    tmp = tempfile.mkdtemp(prefix="s3-mem-")

    def start_fake():
        fake = subprocess.Popen([sys.executable, SRC + "/tests/fakes/s3.py", "--root", os.path.join(tmp, "s3"),
                                 "--cred", "%s:%s" % CRED, "--big-chunks"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        return fake, int(fake.stdout.readline())

    try:
        os.makedirs(os.path.join(tmp, "s3", "mem", "inv"))
        if len(sys.argv) > 3 and sys.argv[2] == "--bombs":
            bombs(binary, int(sys.argv[3]), tmp, start_fake)
            return
        n = int(sys.argv[2]) if len(sys.argv) > 2 else 500000
        for rows in (0, n, 2 * n):
            write_object(os.path.join(tmp, "s3", "mem", "inv", "r%d.csv" % rows), rows)
        write_object(os.path.join(tmp, "s3", "mem", "inv", "long.csv"), n, 40)
        fake, port = start_fake()
        try:
            for select in (True, False):
                mode = "select: yes" if select else "select: no"
                runs = [("0 rows, 1 endpoint", 0, 1), ("N, no endpoint", n, 0), ("N, 1 endpoint", n, 1),
                        ("N, 4 endpoints", n, 4), ("2N, 1 endpoint", 2 * n, 1), ("N, 40-byte names", n, 1)]
                got = {}
                for label, rows, endpoints in runs:
                    key = "long.csv" if "names" in label else "r%d.csv" % rows
                    got[label] = run(binary, port, tmp, key, select, endpoints)
                    print("%s  %-18s peak RSS %7.1f MB (%6.1f MiB), target file %7.1f MB"
                          % (mode, label, got[label][0] / 1e6, got[label][0] / 2**20, got[label][1] / 1e6))
                a, b, c = got["N, 1 endpoint"], got["N, 4 endpoints"], got["2N, 1 endpoint"]
                per_byte = (b[0] - a[0]) / (b[1] - a[1])
                per_record = ((c[0] - a[0]) - per_byte * (c[1] - a[1])) / n
                records = (got["N, no endpoint"][0] - got["0 rows, 1 endpoint"][0]) / n
                d = got["N, 40-byte names"]
                long_name = ((d[0] - a[0]) - per_byte * (d[1] - a[1])) / n
                print("%s  N = %d: %.2f bytes of RSS per byte of target file, %.0f bytes per record "
                      "(%.0f from the run without endpoints), %.0f more for a 40-byte name"
                      % (mode, n, per_byte, per_record, records, long_name))
        finally:
            fake.kill()
            fake.wait()
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
