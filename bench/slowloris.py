#!/usr/bin/env python3
"""Trickling clients against the metrics endpoint of built binaries: an idle
service (no source) with metrics.listen, 70 loopback connections that each
send one byte of an endless request head every 5 s (reconnecting when
closed), and a scrape of /metrics every 3 s with a 2 s limit, for 45 s. Per
binary: scrapes answered, and how long the longest trickling connection
stayed open.

Usage: bench/slowloris.py LABEL=BINARY ...
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CONNS, STEP, SCRAPE_EVERY, SECONDS = 70, 5.0, 3.0, 45.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def attack(port, stop, longest):
    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        return [s, time.monotonic()]

    conns = [connect() for _ in range(CONNS)]
    head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: "
    step = 0
    while not stop.wait(0 if step == 0 else STEP):
        for c in conns:
            gone = False
            try:
                c[0].send(head[step:step + 1] or b"a")
                if c[0].recv(64) == b"":
                    gone = True
            except BlockingIOError:
                pass
            except OSError:
                gone = True
            if gone:
                longest[0] = max(longest[0], time.monotonic() - c[1])
                c[0].close()
                c[:] = connect()
        step += 1
    for c in conns:
        longest[0] = max(longest[0], time.monotonic() - c[1])
        c[0].close()


def scrape(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return s.recv(12).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def run(binary):
    tmp = tempfile.mkdtemp(prefix="slowloris-")
    try:
        port = free_port()
        cfg = os.path.join(tmp, "config.yml")
        with open(cfg, "w") as f:
            f.write('metrics:\n  listen: "127.0.0.1:%d"\n' % port)
        p = subprocess.Popen([binary, "-config", cfg], stderr=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if scrape(port):
                    break
                time.sleep(0.05)
            stop, longest = threading.Event(), [0.0]
            t = threading.Thread(target=attack, args=(port, stop, longest))
            t.start()
            time.sleep(1)
            answered = tries = 0
            end = time.monotonic() + SECONDS
            while time.monotonic() < end:
                tries += 1
                answered += scrape(port)
                time.sleep(SCRAPE_EVERY)
            stop.set()
            t.join()
            return answered, tries, longest[0]
        finally:
            p.kill()
            p.wait()
    finally:
        shutil.rmtree(tmp)


def main():
    for arg in sys.argv[1:]:
        label, binary = arg.split("=", 1)
        answered, tries, longest = run(binary)
        print("%s: %d of %d scrapes answered while %d connections trickled; longest trickling connection %.0f s"
              % (label, answered, tries, CONNS, longest))


if __name__ == "__main__":
    main()
