#!/usr/bin/env python3
"""Peak RSS of the service with HTTP service discovery on and scraped, against
the same service with it off. An S3 key of N rows (default 500,000) writes
one target file with two endpoints (about 239 MB at the default) every few
seconds; the runs are those at start and three scheduled ones, so at least
one write replaces a content being served. With `http_sd: yes`, two clients
fetch /sd/a.json back to back all the while (whole bodies, discarded). The
figure is VmHWM once the fourth "Targets created" entry is in, off and on in
alternation, three times each; it prints the medians and their ratio.

Usage: bench/sd_memory.py BINARY [N]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SRC, "bench"))
from s3_memory import CRED, write_object  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port, stop, counts):
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                c.sendall(b"GET /sd/a.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                got = 0
                while True:
                    b = c.recv(1 << 20)
                    if not b:
                        break
                    got += len(b)
                counts.append(got)
        except OSError:
            time.sleep(0.05)


def run(binary, s3_port, tmp, http_sd):
    out = os.path.join(tmp, "out")
    os.makedirs(out, exist_ok=True)
    port = free_port()
    cfg = os.path.join(tmp, "config.yml")
    with open(cfg, "w") as f:
        f.write('s3:\n  bucket: mem\n  region: us-east-1\n  cron: "@every 4s"\n  key:\n'
                "    - folder: inv\n      name: rows.csv\n      targets:\n        - name: a.json\n"
                "          path: %s\n          endpoints:\n"
                '            - suffix: {v4: ":9100"}\n            - suffix: {v4: ":9200"}\n'
                'metrics:\n  listen: "127.0.0.1:%d"\n  http_sd: %s\n' % (out, port, "yes" if http_sd else "no"))
    env = dict(os.environ, AWS_ACCESS_KEY_ID=CRED[0], AWS_SECRET_ACCESS_KEY=CRED[1],
               AWS_ENDPOINT_URL="http://127.0.0.1:%d" % s3_port, AWS_EC2_METADATA_DISABLED="true",
               AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null", NO_PROXY="*")
    for name in ("AWS_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_SESSION_TOKEN"):
        env.pop(name, None)
    err = os.path.join(tmp, "err")
    stop = threading.Event()
    counts = []
    scrapers = []
    with open(err, "w") as e:
        p = subprocess.Popen([binary, "-config", cfg], stderr=e, stdout=subprocess.DEVNULL, env=env)
    try:
        if http_sd:
            for _ in range(2):
                t = threading.Thread(target=scrape, args=(port, stop, counts))
                t.start()
                scrapers.append(t)
        hwm = None
        for _ in range(6000):
            text = open(err).read()
            if '"level":"fatal"' in text:
                break
            if text.count("Targets created") >= 4:
                with open("/proc/%d/status" % p.pid) as s:
                    for line in s:
                        if line.startswith("VmHWM:"):
                            hwm = int(line.split()[1]) * 1024
                break
            time.sleep(0.05)
    finally:
        stop.set()
        for t in scrapers:
            t.join()
        p.kill()
        p.wait()
    if hwm is None:
        sys.exit("run failed:\n" + open(err).read())
    size = os.path.getsize(os.path.join(out, "a.json"))
    whole = sum(1 for c in counts if c > size)
    return hwm, size, len(counts), whole


def main():
    binary = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 500000
    tmp = tempfile.mkdtemp(prefix="sd-mem-")
    try:
        os.makedirs(os.path.join(tmp, "s3", "mem", "inv"))
        write_object(os.path.join(tmp, "s3", "mem", "inv", "rows.csv"), n)
        fake = subprocess.Popen([sys.executable, SRC + "/tests/fakes/s3.py", "--root", os.path.join(tmp, "s3"),
                                 "--cred", "%s:%s" % CRED, "--big-chunks"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            s3_port = int(fake.stdout.readline())
            got = {False: [], True: []}
            for _ in range(3):
                for http_sd in (False, True):
                    hwm, size, fetches, whole = run(binary, s3_port, tmp, http_sd)
                    got[http_sd].append(hwm)
                    print("http_sd: %-3s peak RSS %7.1f MB, target file %7.1f MB%s"
                          % ("yes" if http_sd else "no", hwm / 1e6, size / 1e6,
                             ", %d fetches (%d whole)" % (fetches, whole) if http_sd else ""))
            off, on = statistics.median(got[False]), statistics.median(got[True])
            print("N = %d: median peak RSS off %.1f MB, on and scraped %.1f MB, ratio %.3f (goal: at most 1.10)"
                  % (n, off / 1e6, on / 1e6, on / off))
        finally:
            fake.kill()
            fake.wait()
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
