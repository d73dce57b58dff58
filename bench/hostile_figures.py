#!/usr/bin/env python3
"""Attacks of tests/fakes/hostile.py against built binaries, one run each:
wall time until the run ended (its last entry, or the process's exit), the
most threads seen, peak RSS (VmHWM), requests the server saw, log bytes, and
whether a secret reached the log. A run still going at --cap seconds is
stopped and shown as ">cap".

Usage: bench/hostile_figures.py [--cap S] [--only NAME] LABEL=BINARY ...
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "nbtoken0123456789abcdef0123456789abcdef"
SECRET = "awsSecretKey0123456789abcdefghijklmnopqr"
SESSION = "awsSessionToken0123456789abcdefghij"
GIB = 1 << 30

NETBOX = """netbox:
  fqdn: "127.0.0.1:{port}"
  ssl: false
  token: {token}
  cron: "0 0 1 1 *"
  key:
    - models: [M]
      targets:
        - name: a.json
          path: {out}
          endpoints:
            - suffix: {{v4: ":9100"}}
"""
S3 = """s3:
  bucket: inventory
  region: us-east-1
  cron: "0 0 1 1 *"
  key:
    - folder: f
      name: hosts.csv
      field_delimiter: ","
      record_delimiter: "\\n"
      targets:
        - name: a.json
          path: {out}
          endpoints:
            - suffix: {{v4: ":9100"}}
"""

# name, source, hostile.py arguments, text in stderr that ends the run
ATTACKS = [
    ("netbox next link loops", "netbox", ["--mode", "next", "--next",
                                          "http://127.0.0.1:{port}/api/dcim/devices?region="], "Targets kept"),
    ("netbox next link to another host", "netbox", ["--mode", "next", "--next", "http://localhost:{port}/p"],
     "Targets kept"),
    ("netbox 90 KB reason quoting the token", "netbox", ["--mode", "reason-echo", "--status", "403"],
     "Targets kept"),
    ("netbox page of 1.1 GiB", "netbox", ["--mode", "big-body", "--size", str(GIB + GIB // 10)], None),
    ("netbox 512 MiB unused string", "netbox", ["--mode", "unused-member", "--size", str(GIB // 2)],
     "Targets created"),
    ("netbox body trickling 1 B/s", "netbox", ["--mode", "trickle", "--hold", "900"], None),
    ("s3 server never answers", "s3", ["--mode", "hang", "--hold", "2000"], "Targets kept"),
    ("s3 90 KB error quoting the session token", "s3", ["--mode", "s3-error-echo", "--status", "400"],
     "Targets kept"),
]


def status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
    except OSError:
        pass
    return out


def run(binary, attack, cap):
    name, source, sargs, done_text = attack
    tmp = tempfile.mkdtemp(prefix="hostile-fig-")
    log = os.path.join(tmp, "requests.log")
    server = subprocess.Popen([SRC + "/tests/fakes/hostile.py"] + sargs + ["--log", log], stdout=subprocess.PIPE)
    port = int(server.stdout.readline())
    cfg = os.path.join(tmp, "config.yml")
    with open(cfg, "w") as f:
        f.write((NETBOX if source == "netbox" else S3).format(port=port, token=TOKEN, out=tmp))
    env = dict(os.environ)
    for k in ("AWS_PROFILE", "AWS_CONTAINER_CREDENTIALS_FULL_URI"):
        env.pop(k, None)
    env.update({"AWS_ACCESS_KEY_ID": "AKIDHOSTILE", "AWS_SECRET_ACCESS_KEY": SECRET, "AWS_SESSION_TOKEN": SESSION,
                "AWS_ENDPOINT_URL": "http://127.0.0.1:%d" % port, "AWS_EC2_METADATA_DISABLED": "true",
                "AWS_CONFIG_FILE": os.path.join(tmp, "none"), "AWS_SHARED_CREDENTIALS_FILE": os.path.join(tmp, "none")})
    err_path = os.path.join(tmp, "stderr")
    with open(err_path, "w") as err:
        p = subprocess.Popen([binary, "-config", cfg], stdout=subprocess.DEVNULL, stderr=err, env=env, cwd=tmp)
    start = time.monotonic()
    threads, hwm, ended = 0, "", None
    while time.monotonic() - start < cap:
        st = status(p.pid)
        if st:
            threads = max(threads, int(st.get("Threads", "0")))
            hwm = st.get("VmHWM", hwm)
        if p.poll() is not None:
            ended = "exit %d" % p.returncode
            break
        if done_text and done_text in open(err_path, errors="replace").read():
            ended = "run ended"
            break
        time.sleep(0.05)
    took = time.monotonic() - start
    if p.poll() is None:
        p.send_signal(signal.SIGKILL)
        p.wait()
    server.kill()
    server.wait()
    text = open(err_path, errors="replace").read()
    lines = [json.loads(l) for l in open(log)] if os.path.exists(log) else []
    requests = len(lines)
    leaked = [n for n, s in (("token", TOKEN), ("secret key", SECRET), ("session token", SESSION)) if s in text]
    # Requests for /p are the ones a "next" link sent to another host name.
    token_elsewhere = sum(1 for l in lines if l["path"] == "/p" and l["auth"])
    return {"time": ("%.1f s" % took) if ended else (">%d s" % cap), "ended": ended or "still going",
            "threads": threads, "rss": hwm, "requests": requests, "log": len(text),
            "leaked": ",".join(leaked) or "none", "token_to_other_host": token_elsewhere}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cap", type=float, default=60)
    ap.add_argument("--only")
    ap.add_argument("binaries", nargs="+")
    a = ap.parse_args()
    for attack in ATTACKS:
        if a.only and a.only not in attack[0]:
            continue
        for spec in a.binaries:
            label, _, binary = spec.partition("=")
            r = run(binary, attack, a.cap)
            print("%-42s %-7s %s" % (attack[0], label, " ".join("%s=%s" % kv for kv in r.items())), flush=True)


if __name__ == "__main__":
    sys.exit(main())
