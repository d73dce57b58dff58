#!/usr/bin/env python3
"""Scrapes a /metrics URL every INTERVAL seconds until SIGTERM, as Prometheus
would, from one process (no fork per scrape). On SIGTERM prints
"<scrapes> <failed>" on stdout. Usage: scrape.py URL [INTERVAL]"""
import signal
import sys
import time
import urllib.request

url = sys.argv[1]
interval = float(sys.argv[2]) if len(sys.argv) > 2 else 0.1
done, failed = 0, 0


def stop(*_):
    print(done, failed, flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
next_at = time.monotonic()
while True:
    try:
        with opener.open(url, timeout=5) as r:
            r.read()
        done += 1
    except Exception:
        failed += 1
    next_at += interval
    time.sleep(max(0.0, next_at - time.monotonic()))
