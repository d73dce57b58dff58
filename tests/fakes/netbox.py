#!/usr/bin/env python3
# A fake NetBox REST server for tests and the benchmark: devices and virtual
# machines in limit/offset pages with absolute "next" links, a token check,
# and switches for failures, redirects and https. Like NetBox it honours
# "limit" (up to --max-page-size), "fields" (nested objects then in brief
# form) and "exclude=config_context", and carries them into its "next"
# links, as it does the filters it honours: "tag" (all of them), "tag__n",
# "site", "role" (slugs, any of them) and "cf_<name>" (any of the values);
# an unknown tag or site slug gets NetBox's 400. "start" asks for NetBox
# 4.6's cursor pages (by id, count null).
# With the cost switches it takes as long as a real server would to render
# each page, with at most --workers pages in the making at once (a sleeping
# model, not a spinning one). Prints its port first.
import argparse
import contextlib
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlencode, urlsplit

KINDS = {
    "/api/dcim/devices": "devices",
    "/api/virtualization/virtual-machines": "vms",
}


def page_spec(values):
    # "devices:3" or "devices:3:503" -> {(kind, page): extra}
    out = {}
    for v in values or []:
        parts = v.split(":")
        out[(parts[0], int(parts[1]))] = parts[2] if len(parts) > 2 else ""
    return out


# What NetBox renders of a nested object under "fields": its brief form.
BRIEF = ("id", "url", "display", "name", "slug", "description", "model", "manufacturer", "address", "family")


def brief(value):
    if not isinstance(value, dict):
        return value
    return {k: brief(v) if k == "manufacturer" else v for k, v in value.items() if k in BRIEF}


# Parameters that select no entries.
NOT_FILTERS = ("limit", "offset", "fields", "exclude", "region", "status")


def cf_text(value):
    return json.dumps(value) if isinstance(value, bool) or value is None else str(value)


def selected(entries, filters):
    """The entries the filters let through, or (None, errors) for values
    NetBox would refuse."""
    by = {}
    for k, v in filters:
        by.setdefault(k, []).append(v)
    known_tags = {t.get("slug") for e in entries for t in (e.get("tags") or [])}
    known_sites = {(e.get("site") or {}).get("slug") for e in entries}
    errors = {}
    for name, known in (("tag", known_tags), ("tag__n", known_tags), ("site", known_sites)):
        bad = [v for v in by.get(name, []) if v not in known]
        if bad:
            errors[name] = ["Select a valid choice. %s is not one of the available choices." % bad[0]]
    if errors:
        return None, errors

    def keep(e):
        tags = {t.get("slug") for t in (e.get("tags") or [])}
        if not all(t in tags for t in by.get("tag", [])) or any(t in tags for t in by.get("tag__n", [])):
            return False
        for name in ("site", "role"):
            if name in by and (e.get(name) or {}).get("slug") not in by[name]:
                return False
        for name, values in by.items():
            if name.startswith("cf_") and cf_text((e.get("custom_fields") or {}).get(name[3:])) not in values:
                return False
        return True

    return [e for e in entries if keep(e)], None


def render(entry, fields, exclude):
    if fields:
        # custom_fields is a plain map and status a choice, not nested
        # objects: they stay whole.
        return {k: (entry[k] if k in ("custom_fields", "status") else brief(entry[k])) for k in fields if k in entry}
    if exclude:
        return {k: v for k, v in entry.items() if k not in exclude}
    return entry


def config_context(i, size):
    """Rendered configuration context data of about size bytes, as config
    contexts merged from site, role and platform produce it."""
    ctx = {
        "ntp": {"servers": ["10.0.0.%d" % n for n in range(1, 5)], "prefer": "10.0.0.1"},
        "syslog": {"servers": [{"host": "10.0.1.%d" % n, "port": 514, "proto": "udp"} for n in range(1, 4)]},
        "dns": {"servers": ["10.0.2.53", "10.0.3.53"], "search": ["example.com", "dc.example.com"]},
        "snmp": {"community": "monitoring", "location": "rack %d" % (i % 500), "contact": "noc@example.com"},
        "banner": "",
    }
    pad = size - len(json.dumps(ctx, separators=(",", ":")))
    if pad > 0:
        ctx["banner"] = ("Authorized use only. Activity is logged and monitored. " * (pad // 56 + 1))[:pad]
    return ctx


def realistic(kind, i, models, sites, context_bytes):
    """A NetBox 4 style entry of about 2 KB."""
    model = models[i % len(models)]
    site = sites[i % len(sites)]
    base = "https://netbox.example.com/api/"
    ip = "10.%d.%d.%d/24" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
    entry = {
        "id": i + 1,
        "url": base + ("dcim/devices/" if kind == "devices" else "virtualization/virtual-machines/") + str(i + 1) + "/",
        "display_url": "https://netbox.example.com/dcim/devices/%d/" % (i + 1),
        "display": "host-%06d" % i,
        "name": "host-%06d" % i,
        "role": {"id": 3, "url": base + "dcim/device-roles/3/", "display": "Server", "name": "Server",
                 "slug": "server", "description": ""},
        "tenant": {"id": 7, "url": base + "tenancy/tenants/7/", "display": "Operations", "name": "Operations",
                   "slug": "operations"},
        "platform": {"id": 2, "url": base + "dcim/platforms/2/", "display": model, "name": model,
                     "slug": model.lower(), "description": ""},
        "serial": "SN%010d" % i,
        "asset_tag": None,
        "site": {"id": 12, "url": base + "dcim/sites/12/", "display": site, "name": site,
                 "slug": site.lower()},
        "status": {"value": "active", "label": "Active"},
        "primary_ip": {"id": i + 100, "url": base + "ipam/ip-addresses/%d/" % (i + 100), "display": ip,
                       "family": {"value": 4, "label": "IPv4"}, "address": ip, "description": ""},
        "primary_ip4": {"id": i + 100, "url": base + "ipam/ip-addresses/%d/" % (i + 100), "display": ip,
                        "family": {"value": 4, "label": "IPv4"}, "address": ip},
        "primary_ip6": None,
        "description": "",
        "comments": "",
        "config_template": None,
        "local_context_data": None,
        "tags": [{"id": 1, "url": base + "extras/tags/1/", "display": "monitored", "name": "monitored",
                  "slug": "monitored", "color": "4caf50"}],
        "custom_fields": {"Alerts": i % 3 != 0, "owner": "ops", "ticket": None},
        "config_context": config_context(i, context_bytes),
        "created": "2024-03-01T10:11:12.123456Z",
        "last_updated": "2025-01-02T03:04:05.678901Z",
    }
    if kind == "devices":
        entry.update({
            "device_type": {"id": 40 + i % len(models), "url": base + "dcim/device-types/40/", "display": model,
                            "manufacturer": {"id": 5, "url": base + "dcim/manufacturers/5/", "display": "Acme",
                                             "name": "Acme", "slug": "acme", "description": ""},
                            "model": model, "slug": model.lower(), "description": ""},
            "location": None,
            "rack": {"id": 99, "url": base + "dcim/racks/99/", "display": "R%03d" % (i % 500),
                     "name": "R%03d" % (i % 500), "description": ""},
            "position": float(i % 42 + 1), "face": {"value": "front", "label": "Front"},
            "latitude": None, "longitude": None, "parent_device": None, "airflow": None,
            "oob_ip": None, "cluster": None, "virtual_chassis": None, "vc_position": None, "vc_priority": None,
            "interface_count": 4,
        })
    else:
        entry.update({
            "cluster": {"id": 8, "url": base + "virtualization/clusters/8/", "display": "cluster-a",
                        "name": "cluster-a", "description": ""},
            "device": None, "serial": "", "vcpus": 4.0, "memory": 8192, "disk": 100,
            "interface_count": 1, "virtual_disk_count": 1,
        })
    return entry


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.data = {"devices": [], "vms": []}
        if args.devices:
            self.data["devices"] = json.load(open(args.devices))
        if args.vms:
            self.data["vms"] = json.load(open(args.vms))
        self.generate = {"devices": args.generate_devices, "vms": args.generate_vms}
        self.models = ["model-%02d" % n for n in range(20)]
        self.sites = ["DC%d" % n for n in range(6)]
        self.fail = page_spec(args.fail)
        self.garbage = page_spec(args.garbage)
        self.null = page_spec(args.null)
        self.truncate = page_spec(args.truncate)
        self.stall = page_spec(args.stall)
        self.rewrite = page_spec(args.rewrite_next)
        self.workers = threading.BoundedSemaphore(args.workers) if args.workers > 0 else None
        self.requests = {"devices": 0, "vms": 0}
        self.cache = {}
        self.log = open(args.log, "a") if args.log else None

    def count(self, kind):
        return self.generate[kind] or len(self.data[kind])

    def ids(self, kind):
        if self.generate[kind]:
            return range(1, self.generate[kind] + 1)
        return [e.get("id", 0) for e in self.data[kind]]

    def first_at_or_after(self, kind, start):
        """Index of the first entry whose id is start or more."""
        if self.generate[kind]:
            return min(max(start - 1, 0), self.generate[kind])
        return next((i for i, v in enumerate(self.ids(kind)) if v >= start), self.count(kind))

    def cost(self, offset, entries, context):
        """Seconds a real server spends on one page."""
        a = self.args
        per_object = a.object_cost + (a.context_cost if context else 0)
        return a.request_cost + per_object * entries + a.skip_cost * offset

    def entries(self, kind, offset, limit):
        if self.generate[kind]:
            end = min(offset + limit, self.generate[kind])
            return [realistic(kind, i, self.models, self.sites, self.args.config_context_bytes)
                    for i in range(offset, end)]
        return self.data[kind][offset:offset + limit]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        if self.server.state.args.verbose:
            sys.stderr.write("fake netbox: " + (fmt % a) + "\n")

    def send(self, status, body, headers=(), reason=None):
        self.send_response(status, reason)
        for k, v in headers:
            self.send_header(k, v)
        # These statuses have no body; one sent anyway would be read as the
        # start of the next answer on the connection.
        if status in (204, 304) or status < 200:
            self.end_headers()
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        st = self.server.state
        a = st.args
        split = urlsplit(self.path)
        path = split.path
        pairs = parse_qsl(split.query, keep_blank_values=True)
        query = dict(pairs)
        host = self.headers.get("Host", "")
        if st.log:
            with st.lock:
                st.log.write(json.dumps({
                    "path": path, "query": split.query, "host": host, "peer": self.client_address[1],
                    "headers": [[k, v] for k, v in self.headers.items()],
                }) + "\n")
                st.log.flush()
        scheme = "https" if a.tls else "http"

        # Redirect chains: /rN/<rest> -> /r(N-1)/<rest> ... -> /r/<rest> is served.
        if path.startswith("/r") and "/" in path[1:]:
            head, rest = path[1:].split("/", 1)
            n = head[1:]
            if n:
                nxt = "/r%s/%s" % ("" if int(n) <= 1 else int(n) - 1, rest)
                target = nxt + ("?" + split.query if split.query else "")
                return self.send(302, b"", [("Location", target)])
            path = "/" + rest
        elif a.redirect:
            n = a.redirect_count or 1
            target = "/r%s%s" % (n - 1 if n > 1 else "", path) + ("?" + split.query if split.query else "")
            if a.redirect == "host":
                target = "%s://%s%s" % (scheme, a.redirect_host.replace("{port}", str(self.server.server_address[1])), target)
            return self.send(302, b"", [("Location", target)])

        kind = KINDS.get(path)
        if kind is None:
            return self.send(404, b'{"detail":"Not found."}', [("Content-Type", "application/json")])
        if a.token is not None and self.headers.get("Authorization") != a.token:
            return self.send(403, b'{"detail":"Invalid token"}', [("Content-Type", "application/json")])

        if a.delay:
            time.sleep(a.delay)
        if st.workers:
            st.workers.acquire()
        try:
            self.page(st, a, kind, path, query, pairs, host, scheme)
        finally:
            if st.workers:
                st.workers.release()

    def page(self, st, a, kind, path, query, pairs, host, scheme):
        started = time.monotonic()
        limit = int(query.pop("limit", 0) or 0)
        limit = min(limit, a.max_page_size) if limit > 0 else a.page_size
        cursor = "start" in query
        start = int(query.pop("start", 0) or 0)
        offset = int(query.pop("offset", 0))
        if cursor:
            # NetBox 4.6: ordered by id from start, no count, no offset cost.
            offset = st.first_at_or_after(kind, start)
        fields = [f for f in query.get("fields", "").split(",") if f]
        exclude = [f for f in query.get("exclude", "").split(",") if f]
        with st.lock:
            st.requests[kind] += 1
            page = st.requests[kind] if cursor else offset // limit + 1
        if (kind, page) in st.fail:
            code = int(st.fail[(kind, page)] or 503)
            return self.send(code, b'{"detail":"failed"}', [("Content-Type", "application/json")])
        if (kind, page) in st.garbage:
            return self.send(200, b"<html><body><h1>502 Bad Gateway</h1></body></html>\n",
                             [("Content-Type", "text/html")])
        if (kind, page) in st.null:
            return self.send(200, b"null", [("Content-Type", "application/json")])

        next_host = (a.next_host or host).replace("{port}", str(self.server.server_address[1]))
        kept = [(k, v) for k, v in pairs if k not in ("limit", "offset", "start")]
        filters = [(k, v) for k, v in kept if k not in NOT_FILTERS]
        chosen = None
        if filters:
            chosen, errors = selected(st.entries(kind, 0, st.count(kind)), filters)
            if errors:
                return self.send(400, json.dumps(errors).encode(), [("Content-Type", "application/json")],
                                 reason="Bad Request")
            if cursor:
                offset = next((i for i, e in enumerate(chosen) if e.get("id", 0) >= start), len(chosen))
        key = (kind, cursor, offset, limit, next_host, tuple(sorted(kept)))
        body = st.cache.get(key)
        total = st.count(kind) if chosen is None else len(chosen)
        shown = max(0, min(limit, total - offset))
        if body is None:
            nxt = None
            prev = None
            base = "%s://%s%s?" % (scheme, next_host, path)
            if cursor:
                ids = st.ids(kind) if chosen is None else [e.get("id", 0) for e in chosen]
                if offset + limit < total:
                    nxt = base + urlencode(kept + [("limit", limit), ("start", ids[offset + limit - 1] + 1)])
            else:
                if offset + limit < total:
                    nxt = base + urlencode(kept + [("limit", limit), ("offset", offset + limit)])
                if offset > 0:
                    prev = base + urlencode(kept + [("limit", limit), ("offset", max(0, offset - limit))])
            if nxt and (kind, page) in st.rewrite:
                nxt += "&via=proxy"  # as a proxy that adds a parameter would
            page_entries = st.entries(kind, offset, limit) if chosen is None else chosen[offset:offset + limit]
            results = [render(e, fields, exclude) for e in page_entries]
            doc = {"count": None if cursor else total, "next": nxt, "previous": prev, "results": results}
            body = json.dumps(doc, separators=(",", ":")).encode()  # compact, as NetBox sends it
            if a.cache:
                st.cache[key] = body
        context = "config_context" in fields if fields else "config_context" not in exclude
        rest = st.cost(0 if cursor else offset, shown, context) - (time.monotonic() - started)
        if rest > 0:
            time.sleep(rest)
        if (kind, page) in st.stall:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:10])
            time.sleep(60)
            return
        if (kind, page) in st.truncate:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body) + 100))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.close_connection = True
            return
        self.send(200, body, [("Content-Type", "application/json")])


    def do_POST(self):
        # Echoes the request, for tests of requests with a body.
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        doc = {"method": "POST", "path": self.path, "body": body.decode("latin-1"),
               "headers": [[k, v] for k, v in self.headers.items()]}
        self.send(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])


def self_signed(tmp):
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=not-this-host.example", "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def serve(server, tls):
    """Serves until SIGINT or SIGTERM, over TLS with a throw-away certificate
    (in a directory under $TMPDIR, removed on the way out) when tls is set,
    after printing the port on a line of its own. The other fakes start the
    same way."""
    # SIGTERM (how the tests stop a fake) ends serve_forever like SIGINT, so
    # the directory is removed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    with tempfile.TemporaryDirectory() if tls else contextlib.nullcontext() as tmp:
        if tls:
            cert, key = self_signed(tmp)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            server.socket = ctx.wrap_socket(server.socket, server_side=True)
        print(server.server_address[1], flush=True)
        sys.stdout.close()
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--token", help='the exact Authorization value required, e.g. "Token abc"')
    p.add_argument("--devices", help="JSON file: list of device objects")
    p.add_argument("--vms", help="JSON file: list of virtual machine objects")
    p.add_argument("--generate-devices", type=int, default=0)
    p.add_argument("--generate-vms", type=int, default=0)
    p.add_argument("--page-size", type=int, default=50, help="without a limit (NetBox's PAGINATE_COUNT)")
    p.add_argument("--max-page-size", type=int, default=1000, help="largest limit honoured (MAX_PAGE_SIZE)")
    p.add_argument("--config-context-bytes", type=int, default=1500,
                   help="size of each generated entry's config_context")
    p.add_argument("--fail", action="append", help="kind:page[:status], e.g. devices:3:503")
    p.add_argument("--garbage", action="append", help="kind:page answers 200 with an HTML page")
    p.add_argument("--null", action="append", help="kind:page answers 200 with null")
    p.add_argument("--truncate", action="append", help="kind:page is cut short")
    p.add_argument("--delay", type=float, default=0, help="seconds to wait before answering each page")
    p.add_argument("--stall", action="append", help="kind:page sends 10 bytes of its body, then nothing")
    p.add_argument("--rewrite-next", action="append", help="kind:page's next link gets a parameter more")
    p.add_argument("--workers", type=int, default=0, help="pages served at once (0: no limit)")
    p.add_argument("--request-cost", type=float, default=0, help="seconds per request")
    p.add_argument("--object-cost", type=float, default=0, help="seconds per entry rendered")
    p.add_argument("--context-cost", type=float, default=0, help="seconds more per rendered config_context")
    p.add_argument("--skip-cost", type=float, default=0, help="seconds per row an offset skips")
    p.add_argument("--redirect", choices=["relative", "host"], help="first requests are redirected")
    p.add_argument("--redirect-host", help="host:port the redirect names ({port}: ours)")
    p.add_argument("--redirect-count", type=int, default=0, help="redirects in a row before the answer (default 1)")
    p.add_argument("--next-host", help="host:port next links name ({port}: ours; default: the Host header)")
    p.add_argument("--tls", action="store_true", help="https with a self-signed certificate")
    p.add_argument("--log", help="append one JSON line per request to this file")
    p.add_argument("--cache", action="store_true", help="keep built pages in memory")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True
        address_family = __import__("socket").AF_INET6 if ":" in args.bind else __import__("socket").AF_INET

        def handle_error(self, request, client_address):
            # A client that drops a request it no longer needs is no fault.
            if not isinstance(sys.exc_info()[1], ConnectionError):
                super().handle_error(request, client_address)

    server = Server((args.bind, args.port), Handler)
    server.state = State(args)
    serve(server, args.tls)


if __name__ == "__main__":
    main()
