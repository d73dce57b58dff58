#!/usr/bin/env python3
"""A throw-away single-node Ceph cluster with an S3 gateway on loopback.

One monitor, one OSD on the in-memory object store, radosgw with the beast
front end on 127.0.0.1, and one S3 user with the given keys. Everything lives
in one scratch directory; nothing outlives stop(). Daemons are stopped by
their process ids. When bring-up fails, the daemons' logs are raised with the
error, never swallowed.

As a module:
    with Cluster(access_key, secret) as gw:
        gw.url, gw.put(bucket, key, data), gw.create_bucket(bucket)
As a program it brings the cluster up, prints the S3 port, and runs until
SIGTERM or SIGINT (handy by hand).
"""

import datetime
import hashlib
import hmac
import http.client
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

BRINGUP_SECONDS = 90  # a bound, not the expected time (about 20 s)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sign_v4(method, host, path, body, access_key, secret, region="us-east-1", query=""):
    """Headers of a SigV4-signed S3 request (path already URI-encoded)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    payload = hashlib.sha256(body).hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": amz_date}
    signed = ";".join(sorted(headers))
    creq = "\n".join([method, path, query, "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers)),
                      signed, payload])
    scope = "%s/%s/s3/aws4_request" % (day, region)
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode()).hexdigest()])

    def h(k, m):
        return hmac.new(k, m.encode(), hashlib.sha256).digest()
    key = h(h(h(h(("AWS4" + secret).encode(), day), region), "s3"), "aws4_request")
    sig = hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        access_key, scope, signed, sig)
    return headers


class BringUpError(RuntimeError):
    pass


class Cluster:
    def __init__(self, access_key, secret):
        self.access_key, self.secret = access_key, secret
        self.dir = tempfile.mkdtemp(prefix="rgw-")  # short: admin socket paths are limited
        self.procs = {}  # name -> Popen
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.seconds = 0.0

    # ---- bring-up ---------------------------------------------------------

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def conf(self, mon_port, port_min):
        d = self.dir
        return """[global]
fsid = {fsid}
mon_host = v2:127.0.0.1:{mon_port}
public_addr = 127.0.0.1
cluster_addr = 127.0.0.1
public_network = 127.0.0.0/8
ms_bind_ipv6 = false
ms_bind_msgr1 = false
ms_bind_port_min = {pmin}
ms_bind_port_max = {pmax}
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
run_dir = {d}/run
admin_socket = {d}/run/$name.asok
pid_file = {d}/run/$name.pid
log_file = {d}/log/$name.log
crash_dir = {d}/crash
keyring = {d}/keyring
mon_data = {d}/mon/$name
osd_data = {d}/osd/$name
rgw_data = {d}/rgw/$name
osd_objectstore = memstore
memstore_device_bytes = 1073741824
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_crush_chooseleaf_type = 0
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
mon_max_pg_per_osd = 1000
mon_warn_on_pool_no_redundancy = false
osd_max_object_name_len = 256
osd_max_object_namespace_len = 64
[client.rgw]
ms_mon_client_mode = crc secure
rgw_frontends = beast endpoint=127.0.0.1:{rgw_port}
rgw_dns_name = 127.0.0.1
""".format(fsid=self.fsid, mon_port=mon_port, pmin=port_min, pmax=port_min + 99, d=d, rgw_port=self.port)

    def run(self, *args, timeout=60):
        r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                           cwd=self.dir)
        if r.returncode != 0:
            raise BringUpError("%s failed (%d):\n%s" % (" ".join(args), r.returncode, r.stdout.decode(errors="replace")))
        return r.stdout.decode(errors="replace")

    def spawn(self, name, *args):
        out = open(self.path("log", name + ".out"), "wb")
        self.procs[name] = subprocess.Popen(list(args), stdout=out, stderr=subprocess.STDOUT, cwd=self.dir,
                                            start_new_session=True)
        out.close()

    def check_alive(self):
        for name, p in self.procs.items():
            if p.poll() is not None:
                raise BringUpError("%s exited with %s" % (name, p.returncode))

    def start(self):
        t0 = time.monotonic()
        try:
            self._start()
        except BaseException as e:
            logs = self.logs()
            self.stop()
            if isinstance(e, BringUpError):
                raise BringUpError("%s\n%s" % (e, logs)) from None
            raise
        self.seconds = time.monotonic() - t0
        return self

    def _start(self):
        for sub in ("run", "log", "crash", "mon", "osd", "rgw"):
            os.makedirs(self.path(sub))
        self.fsid = str(uuid.uuid4())
        mon_port = free_port()
        port_min = 20000 + (self.port * 7) % 30000
        conf = self.path("ceph.conf")
        with open(conf, "w") as f:
            f.write(self.conf(mon_port, port_min))
        c = ["-c", conf]
        open(self.path("keyring"), "w").close()
        self.run("monmaptool", "--create", "--fsid", self.fsid, "--addv", "a", "[v2:127.0.0.1:%d]" % mon_port,
                 self.path("monmap"))
        self.run("ceph-mon", *c, "--mkfs", "-i", "a", "--monmap", self.path("monmap"))
        self.spawn("mon.a", "ceph-mon", *c, "-f", "-i", "a")
        osd_id = self.run("ceph", *c, "--connect-timeout", "30", "osd", "create").strip()
        os.makedirs(self.path("osd", "osd." + osd_id), exist_ok=True)
        self.run("ceph-osd", *c, "-i", osd_id, "--mkfs")
        self.spawn("osd." + osd_id, "ceph-osd", *c, "-f", "-i", osd_id)
        os.makedirs(self.path("rgw", "client.rgw"), exist_ok=True)
        self.spawn("client.rgw", "radosgw", *c, "-f", "-n", "client.rgw")
        deadline = time.monotonic() + BRINGUP_SECONDS
        while not self.answers():
            self.check_alive()
            if time.monotonic() > deadline:
                raise BringUpError("radosgw did not answer on %s within %d s" % (self.url, BRINGUP_SECONDS))
            time.sleep(0.2)
        self.run("radosgw-admin", *c, "-n", "client.rgw", "user", "create", "--uid=sdsync-test",
                 "--display-name=sdsync test", "--access-key=" + self.access_key, "--secret=" + self.secret)

    def answers(self):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=2)
            conn.request("GET", "/")
            conn.getresponse().read()
            conn.close()
            return True
        except OSError:
            return False

    # ---- S3 requests from the harness --------------------------------------

    def request(self, method, path, body=b"", secret=None):
        host = "127.0.0.1:%d" % self.port
        quoted = urllib.parse.quote(path, safe="/-_.~")
        headers = sign_v4(method, host, quoted, body, self.access_key, secret or self.secret)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request(method, quoted, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def create_bucket(self, bucket):
        status, data = self.request("PUT", "/" + bucket)
        if status != 200:
            raise RuntimeError("create bucket %s: %d %s" % (bucket, status, data))

    def put(self, bucket, key, data):
        status, body = self.request("PUT", "/%s/%s" % (bucket, key), data)
        if status != 200:
            raise RuntimeError("put %s/%s: %d %s" % (bucket, key, status, body))

    # ---- tear-down ----------------------------------------------------------

    def logs(self):
        out = []
        log_dir = self.path("log")
        if os.path.isdir(log_dir):
            for name in sorted(os.listdir(log_dir)):
                with open(os.path.join(log_dir, name), "rb") as f:
                    text = f.read().decode(errors="replace")
                out.append("---- %s (last 60 lines) ----\n%s" % (name, "\n".join(text.splitlines()[-60:])))
        return "\n".join(out)

    def stop(self):
        # The gateway first, the monitor last, each by its own pid.
        for name in sorted(self.procs, key=lambda n: ("client" not in n, n.startswith("mon"))):
            p = self.procs[name]
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs.clear()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    gw = Cluster(os.environ.get("RGW_ACCESS_KEY", "SDSYNCTESTKEY"), os.environ.get("RGW_SECRET", "sdsync-test-secret"))
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    signal.signal(signal.SIGINT, lambda *a: stop.append(1))
    try:
        gw.start()
    except BringUpError as e:
        print(e, file=sys.stderr)
        return 1
    print(gw.port, flush=True)
    print("up in %.1f s" % gw.seconds, file=sys.stderr, flush=True)
    try:
        while not stop:
            time.sleep(0.2)
    finally:
        gw.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
