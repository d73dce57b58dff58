#!/usr/bin/env python3
"""Fake of the AWS endpoints the service talks to, on one loopback port.

Prints its port as the first stdout line, then logs to stderr only.

Routes:
  POST /<bucket>/<key>?select&select-type=2     S3 SelectObjectContent, path-style
       (or virtual-hosted: Host "<bucket>.<anything>" and path /<key>)
  GET  /<bucket>/<key>                          S3 GetObject (the same addressing): the
       file's bytes with Content-Length, written in odd-sized pieces
  POST / (form body with Action=...)           STS AssumeRole (SigV4-signed) and
                                               AssumeRoleWithWebIdentity (unsigned)
  GET  /creds                                  container credentials endpoint
  PUT  /latest/api/token, GET /latest/meta-data/iam/security-credentials/[role]
                                               EC2 instance metadata (IMDSv2)
  GET  /federation/credentials                 SSO portal GetRoleCredentials
  POST /token (JSON body)                      SSO OIDC CreateToken (refresh_token grant)

Every S3 and AssumeRole request must carry a valid SigV4 signature made with
credentials the fake knows: those given by --cred, and every temporary set it
has issued itself. x-amz-content-sha256 must match the body.

S3 Select serves the file <root>/<bucket>/<key> (--root). CSV input becomes
CSV output by the rules of select_csv (FieldDelimiter/RecordDelimiter from
the request, empty meaning "," and "\n"; header and comment records dropped;
records end at the record delimiter also inside quotation marks). JSON DOCUMENT input becomes the document re-serialised compactly
as one record followed by "\n". The event stream holds Cont, Records
(payload cut at odd offsets, so records and UTF-8 characters are split across
messages), Progress, Stats and End, and the HTTP body is written in odd-sized
chunks that do not line up with messages.

Options:
  --root DIR            objects directory (bucket/key -> DIR/bucket/key)
  --cred AK:SECRET[:TOKEN]
                        known credentials (repeatable)
  --region R            reject S3 signatures whose scope region is not R
  --web-token TOKEN     the web identity token AssumeRoleWithWebIdentity accepts
  --container-token T   the Authorization value /creds requires (empty: none)
  --expiry-seconds N    lifetime of issued temporary credentials (default 3600)
  --imds-v1             instance metadata answers without a token (= --imds-token 404)
  --imds-token T        the token request: ok (default), 403, 404, 405, 400 or
                        timeout (no answer for 5 s); other than ok, credential
                        reads without a token are served (IMDSv1)
  --sso-token T         the bearer token the SSO portal accepts
  --sso-refresh-token R the refresh token CreateToken accepts; it answers with
                        --sso-token
  --line-break          issued session tokens hold "\r\nX-Injected: 1"
  --deep-answers        the container, IMDS credentials, SSO portal and OIDC
                        answers are 1 MiB of "[" (JSON nested a million deep)
  --mode M              how S3 Select answers (default normal):
      normal            the whole result and End
      error-event       half the records, then an error message
                        (:error-code InternalError)
      error-event-echo  the same, its message quoting the signing key's secret
                        and the request's session token
      exception-echo    half the records, then an exception message whose
                        payload quotes them
      no-end            every record but no End message
      bad-crc           the second Records message has a wrong message CRC
      cut               half the records, then the connection drops (GetObject:
                        half the body, short of its Content-Length)
      stall             half the records, then nothing for 30 s, then the rest
                        (GetObject: the same with the body)
      status:N          HTTP N with an S3 XML error body (403 AccessDenied,
                        404 NoSuchKey, 500 InternalError, 503 SlowDown, ...);
                        also GetObject
      fail-first:K:N    the first K S3 requests (either kind) in this mode answer
                        as status:N, then normal
      encoding:E        GetObject answers with Content-Encoding: E, the body
                        gzip-compressed when E is gzip, as stored otherwise
  --control FILE        when the file exists, its first line replaces --mode for
                        each request (so a test can switch modes while running)
  --log FILE            append one JSON line per request (route, method, path,
                        query, host, auth outcome, signing region, request
                        fields and the raw body of S3 requests)
  --big-chunks          large Records payloads and HTTP chunks (benchmarks)
"""

import argparse
import binascii
import datetime
import gzip
import hashlib
import hmac
import json
import os
import socket
import struct
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"

ARGS = None
KNOWN = {}  # access key id -> (secret, token or "")
LOCK = threading.Lock()
COUNTERS = {"s3": 0, "issued": 0, "mode": "", "in_mode": 0}


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def record(entry):
    if not ARGS.log:
        return
    with LOCK:
        with open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


# ---- event stream -------------------------------------------------------

def header(name, value):
    n = name.encode()
    v = value.encode()
    return struct.pack(">B", len(n)) + n + struct.pack(">BH", 7, len(v)) + v


def message(headers, payload=b"", corrupt=False):
    hb = b"".join(header(k, v) for k, v in headers)
    total = 16 + len(hb) + len(payload)
    prelude = struct.pack(">II", total, len(hb))
    prelude += struct.pack(">I", binascii.crc32(prelude) & 0xFFFFFFFF)
    body = prelude + hb + payload
    crc = binascii.crc32(body) & 0xFFFFFFFF
    if corrupt:
        crc ^= 0xDEADBEEF
    return body + struct.pack(">I", crc)


def event(kind, payload=b"", content_type=None, corrupt=False):
    h = [(":event-type", kind)]
    if content_type:
        h.append((":content-type", content_type))
    h.append((":message-type", "event"))
    return message(h, payload, corrupt)


def split_payload(data, big):
    sizes = [65537, 1, 32771, 4099] if big else [1, 7, 3, 13, 2, 29, 5]
    out, i, k = [], 0, 0
    while i < len(data):
        n = sizes[k % len(sizes)]
        out.append(data[i:i + n])
        i += n
        k += 1
    return out


# ---- S3 Select processing -------------------------------------------------

def select_csv(data, fdel=b",", rdel=b"\n", drop_cr=False):
    """The CSV text S3 Select returns for a raw CSV object (bytes to bytes).

    Input: records end at every record delimiter, also inside quotation marks;
    a record starting with "#" (a comment) and an empty record are dropped;
    the first remaining record is the header and is dropped; fields end at the
    field delimiter outside quotation marks; a quotation mark that starts a
    field opens a quoted part in which "" is one quotation mark and a single
    one closes it; any other quotation mark is an ordinary byte. Empty
    delimiters mean "," and LF. Output: fields joined by ",", a field holding
    , " LF or CR quoted with its quotation marks doubled, LF after each record.
    drop_cr (the service's GetObject mode): a CR right before an LF record
    delimiter is dropped.
    """
    fdel, rdel = fdel or b",", rdel or b"\n"
    records = data.split(rdel)
    if drop_cr and rdel == b"\n":
        records = [r[:-1] if r.endswith(b"\r") and k < len(records) - 1 else r for k, r in enumerate(records)]
    records = [r for r in records if r and not r.startswith(b"#")][1:]
    if fdel == b"," and not any(c in data for c in (b'"', b"\r")) and (rdel == b"\n" or b"\n" not in data):
        return b"".join(r + b"\n" for r in records)  # nothing to split or quote
    return b"".join(b",".join(_csv_out_field(f) for f in _csv_fields(r, fdel)) + b"\n" for r in records)


def _csv_fields(record, fdel):
    fields, field, quoted, start, i, n = [], bytearray(), False, True, 0, len(record)
    while i < n:
        c = record[i:i + 1]
        if quoted:
            if c == b'"':
                if record[i + 1:i + 2] == b'"':
                    field += b'"'
                    i += 2
                    continue
                quoted = False
            else:
                field += c
            i += 1
        elif record.startswith(fdel, i):
            fields.append(bytes(field))
            field, start = bytearray(), True
            i += len(fdel)
        elif c == b'"' and start:
            quoted, start = True, False
            i += 1
        else:
            field += c
            start = False
            i += 1
    fields.append(bytes(field))
    return fields


def _csv_out_field(f):
    if any(ch in f for ch in (b",", b'"', b"\n", b"\r")):
        return b'"' + f.replace(b'"', b'""') + b'"'
    return f


def select_result(path, req):
    with open(path, "rb") as f:
        data = f.read()
    if req["input"] == "JSON":
        doc = json.loads(data.decode("utf-8"))
        return (json.dumps(doc, separators=(",", ":"), ensure_ascii=False) + "\n").encode()
    data.decode("utf-8")  # S3 Select refuses other encodings
    return select_csv(data, (req.get("FieldDelimiter") or "").encode(), (req.get("RecordDelimiter") or "").encode())


def parse_select_xml(body):
    root = ET.fromstring(body)
    if root.tag != NS + "SelectObjectContentRequest":
        raise ValueError("root element " + root.tag)
    req = {"Expression": root.findtext(NS + "Expression"),
           "ExpressionType": root.findtext(NS + "ExpressionType"),
           "elements": [c.tag.replace(NS, "") for c in root]}
    ins = root.find(NS + "InputSerialization")
    csv = ins.find(NS + "CSV") if ins is not None else None
    js = ins.find(NS + "JSON") if ins is not None else None
    if csv is not None:
        req["input"] = "CSV"
        req["csv_elements"] = [c.tag.replace(NS, "") for c in csv]
        for k in ("FileHeaderInfo", "FieldDelimiter", "RecordDelimiter"):
            el = csv.find(NS + k)
            if el is not None:
                req[k] = el.text or ""
    elif js is not None:
        req["input"] = "JSON"
        req["Type"] = js.findtext(NS + "Type")
    else:
        raise ValueError("no input serialization")
    out = root.find(NS + "OutputSerialization")
    req["output"] = [c.tag.replace(NS, "") for c in out] if out is not None else []
    return req


# ---- SigV4 check ------------------------------------------------------------

def canonical_query(raw):
    pairs = urllib.parse.parse_qsl(raw, keep_blank_values=True)
    enc = sorted((urllib.parse.quote(k, safe="-_.~"), urllib.parse.quote(v, safe="-_.~")) for k, v in pairs)
    return "&".join(k + "=" + v for k, v in enc)


def verify_sigv4(handler, body, service):
    """Returns (ok, error code, region, access key)."""
    auth = handler.headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return False, "AccessDenied", "", ""
    parts = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    cred = parts.get("Credential", "").split("/")
    if len(cred) != 5:
        return False, "AuthorizationHeaderMalformed", "", ""
    ak, day, region, svc, _ = cred
    known = KNOWN.get(ak)
    if known is None:
        return False, "InvalidAccessKeyId", region, ak
    secret, token = known
    signed = parts.get("SignedHeaders", "").split(";")
    if token and (handler.headers.get("x-amz-security-token") != token or "x-amz-security-token" not in signed):
        return False, "InvalidToken", region, ak
    if service == "s3":
        if handler.headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
            return False, "XAmzContentSHA256Mismatch", region, ak
        for must in ("host", "x-amz-date", "x-amz-content-sha256"):
            if must not in signed:
                return False, "AccessDenied", region, ak
    if svc != service:
        return False, "SignatureDoesNotMatch", region, ak
    raw_path, _, raw_query = handler.path.partition("?")
    path = urllib.parse.quote(urllib.parse.unquote(raw_path), safe="/-_.~")
    lines = []
    for h in signed:
        vals = handler.headers.get_all(h) or []
        lines.append(h + ":" + ",".join(" ".join(v.split()) for v in vals) + "\n")
    payload_hash = handler.headers.get("x-amz-content-sha256") or hashlib.sha256(body).hexdigest()
    creq = "\n".join([handler.command, path, canonical_query(raw_query), "".join(lines),
                      ";".join(signed), payload_hash])
    amz_date = handler.headers.get("x-amz-date", "")
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, "/".join(cred[1:]), hashlib.sha256(creq.encode()).hexdigest()])

    def h(k, m):
        return hmac.new(k, m.encode(), hashlib.sha256).digest()
    k = h(h(h(h(("AWS4" + secret).encode(), day), region), svc), "aws4_request")
    want = hmac.new(k, sts.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, parts.get("Signature", "")):
        log("signature mismatch; canonical request was:\n" +
            creq.replace(token or handler.headers.get("x-amz-security-token") or "\0", "<token>"))
        return False, "SignatureDoesNotMatch", region, ak
    if service == "s3" and ARGS.region and region != ARGS.region:
        return False, "AuthorizationHeaderMalformed", region, ak
    return True, "", region, ak


def issue(prefix):
    with LOCK:
        COUNTERS["issued"] += 1
        n = COUNTERS["issued"]
    ak = "ASIA%sFAKE%04d" % (prefix, n)
    secret = "fakeSecret%s%04dxxxxxxxxxxxxxxxxxxxxxxxxxxx" % (prefix, n)
    token = "fakeSessionToken%s%04d" % (prefix, n)
    if ARGS.line_break:
        token += "\r\nX-Injected: 1"
    KNOWN[ak] = (secret, token)
    exp = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=ARGS.expiry_seconds)
    return ak, secret, token, exp.strftime("%Y-%m-%dT%H:%M:%SZ")


# ---- HTTP -------------------------------------------------------------------

ERROR_CODES = {400: "InvalidRequest", 403: "AccessDenied", 404: "NoSuchKey", 409: "Conflict",
               429: "SlowDown", 500: "InternalError", 502: "BadGateway", 503: "SlowDown"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        log("fake: " + fmt % a)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", ctype="application/xml", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("x-amz-request-id", "FAKEREQ%04d" % COUNTERS["s3"])
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def s3_error(self, status, code, message="", resource=""):
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
                '<Resource>%s</Resource><RequestId>FAKEREQ%04d</RequestId></Error>'
                % (code, message or code, resource, COUNTERS["s3"])).encode()
        self.send(status, body)

    def mode(self):
        if ARGS.control and os.path.exists(ARGS.control):
            with open(ARGS.control, encoding="utf-8") as f:
                line = f.readline().strip()
                if line:
                    return line
        return ARGS.mode

    def request_mode(self):
        """The mode of this S3 request (Select or GetObject): fail-first:K:STATUS
        answers STATUS to the first K requests made in that mode."""
        mode = self.mode()
        with LOCK:
            if COUNTERS["mode"] != mode:
                COUNTERS["mode"], COUNTERS["in_mode"] = mode, 0
            COUNTERS["in_mode"] += 1
            in_mode = COUNTERS["in_mode"]
        if mode.startswith("fail-first:"):
            _, k, status = mode.split(":")
            mode = "status:" + status if in_mode <= int(k) else "normal"
        return mode

    def object_for(self, bucket, key):
        """The request's mode and the object's file; (mode, None) once an
        error (a status mode, NoSuchKey) has been answered instead."""
        mode = self.request_mode()
        if mode.startswith("status:"):
            status = int(mode.split(":")[1])
            self.s3_error(status, ERROR_CODES.get(status, "Error%d" % status), resource="/%s/%s" % (bucket, key))
            return mode, None
        file_path = os.path.join(ARGS.root or ".", bucket, key)
        if not os.path.isfile(file_path):
            self.s3_error(404, "NoSuchKey", "The specified key does not exist.", "/%s/%s" % (bucket, key))
            return mode, None
        return mode, file_path

    def do_PUT(self):
        self.body()
        if self.path == "/latest/api/token":
            record({"route": "imds-token", "method": "PUT", "path": self.path})
            if ARGS.imds_token == "timeout":
                time.sleep(5)
                self.close_connection = True
                return
            if ARGS.imds_token != "ok":
                return self.send(int(ARGS.imds_token), b"", "text/plain")
            if not self.headers.get("X-aws-ec2-metadata-token-ttl-seconds"):
                return self.send(400, b"", "text/plain")
            return self.send(200, b"fake-imds-token", "text/plain")
        self.send(404, b"", "text/plain")

    def do_GET(self):
        if self.path.startswith("/latest/meta-data/iam/security-credentials/"):
            token = self.headers.get("X-aws-ec2-metadata-token")
            ok = token == "fake-imds-token" or (ARGS.imds_token != "ok" and token is None)
            record({"route": "imds", "method": "GET", "path": self.path, "token_ok": ok, "v1": token is None})
            if not ok:
                return self.send(401, b"", "text/plain")
            role = self.path[len("/latest/meta-data/iam/security-credentials/"):]
            if not role:
                return self.send(200, b"fake-role", "text/plain")
            if role != "fake-role":
                return self.send(404, b"", "text/plain")
            ak, secret, token, exp = issue("IMDS")
            doc = {"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": ak, "SecretAccessKey": secret,
                   "Token": token, "Expiration": exp}
            return self.send_credentials(doc)
        if self.path.startswith("/federation/credentials"):
            q = dict(urllib.parse.parse_qsl(self.path.partition("?")[2]))
            ok = bool(ARGS.sso_token) and self.headers.get("x-amz-sso_bearer_token") == ARGS.sso_token
            record({"route": "sso", "method": "GET", "account": q.get("account_id", ""),
                    "role": q.get("role_name", ""), "token_ok": ok})
            if not ok:
                return self.send(401, b'{"message":"Session token not found or invalid"}', "application/json",
                                 (("x-amzn-ErrorType", "UnauthorizedException"),))
            ak, secret, token, exp = issue("SSO")
            ms = int(datetime.datetime.strptime(exp, "%Y-%m-%dT%H:%M:%SZ").replace(
                tzinfo=datetime.timezone.utc).timestamp() * 1000)
            doc = {"roleCredentials": {"accessKeyId": ak, "secretAccessKey": secret, "sessionToken": token,
                                       "expiration": ms}}
            return self.send_credentials(doc)
        if self.path.startswith("/creds"):
            want = ARGS.container_token
            ok = not want or self.headers.get("Authorization") == want
            record({"route": "container", "method": "GET", "path": self.path, "token_ok": ok})
            if not ok:
                return self.send(401, b'{"message":"unauthorized"}', "application/json")
            ak, secret, token, exp = issue("CONT")
            doc = {"AccessKeyId": ak, "SecretAccessKey": secret, "Token": token, "Expiration": exp}
            return self.send_credentials(doc)
        if not self.path.startswith("/latest/"):
            return self.get_object()
        self.send(404, b"", "text/plain")

    def do_POST(self):
        body = self.body()
        raw_path, _, raw_query = self.path.partition("?")
        query = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        if "select" in query:
            return self.select(body, raw_path, raw_query)
        if raw_path == "/token":
            return self.create_token(body)
        return self.sts(body)

    def create_token(self, body):
        try:
            req = json.loads(body.decode())
        except ValueError:
            req = {}
        ok = bool(ARGS.sso_refresh_token) and req.get("grantType") == "refresh_token" and \
            req.get("refreshToken") == ARGS.sso_refresh_token
        record({"route": "sso-oidc", "grant": req.get("grantType", ""), "ok": ok})
        if not ok:
            return self.send(400, b'{"error":"invalid_grant"}', "application/json")
        doc = {"accessToken": ARGS.sso_token, "expiresIn": 3600, "tokenType": "Bearer",
               "refreshToken": ARGS.sso_refresh_token}
        self.send_credentials(doc)

    def send_credentials(self, doc):
        """A JSON answer of the container, IMDS, SSO portal or OIDC route."""
        body = b"[" * (1 << 20) if ARGS.deep_answers else json.dumps(doc).encode()
        self.send(200, body, "application/json")

    def sts(self, body):
        form = dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))
        action = form.get("Action", "")
        entry = {"route": "sts", "action": action, "role": form.get("RoleArn", ""),
                 "session": form.get("RoleSessionName", "")}
        if action == "AssumeRole":
            ok, code, region, ak = verify_sigv4(self, body, "sts")
            entry.update(auth_ok=ok, region=region, access_key=ak)
        elif action == "AssumeRoleWithWebIdentity":
            ok = form.get("WebIdentityToken") == ARGS.web_token and bool(ARGS.web_token)
            code = "InvalidIdentityToken"
            entry.update(auth_ok=ok)
        else:
            ok, code = False, "InvalidAction"
        record(entry)
        if not ok:
            err = ('<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>'
                   '<Code>%s</Code><Message>request refused by the fake</Message></Error>'
                   '<RequestId>fake-sts-req</RequestId></ErrorResponse>' % code).encode()
            return self.send(403 if code != "InvalidAction" else 400, err, "text/xml")
        ak, secret, token, exp = issue("STS")
        xml = ('<{a}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><{a}Result><Credentials>'
               '<AccessKeyId>{ak}</AccessKeyId><SecretAccessKey>{sk}</SecretAccessKey>'
               '<SessionToken>{tok}</SessionToken><Expiration>{exp}</Expiration></Credentials>'
               '</{a}Result><ResponseMetadata><RequestId>fake-sts-req</RequestId></ResponseMetadata>'
               '</{a}Response>').format(a=action, ak=ak, sk=secret, tok=token, exp=exp)
        self.send(200, xml.encode(), "text/xml")

    def select(self, body, raw_path, raw_query):
        with LOCK:
            COUNTERS["s3"] += 1
            nth = COUNTERS["s3"]
        host = self.headers.get("Host", "")
        path = urllib.parse.unquote(raw_path)
        hostname = host.rsplit(":", 1)[0] if not host.startswith("[") else host
        if hostname.count(".") >= 1 and not hostname.replace(".", "").isdigit() and hostname != "localhost":
            bucket, key = hostname.split(".", 1)[0], path[1:]
        else:
            bucket, _, key = path[1:].partition("/")
        ok, code, region, ak = verify_sigv4(self, body, "s3")
        entry = {"route": "s3", "n": nth, "method": self.command, "path": raw_path, "query": raw_query,
                 "host": host, "bucket": bucket, "key": key, "auth_ok": ok, "auth_code": code,
                 "region": region, "access_key": ak, "body": body.decode("utf-8", "replace")}
        req = None
        if ok:
            try:
                req = parse_select_xml(body)
                entry["request"] = req
            except (ET.ParseError, ValueError) as e:
                entry["xml_error"] = str(e)
        record(entry)
        if not ok:
            return self.s3_error(403 if code != "AuthorizationHeaderMalformed" else 400, code)
        if req is None:
            return self.s3_error(400, "MalformedXML")
        mode, file_path = self.object_for(bucket, key)
        if file_path is None:
            return None
        try:
            result = select_result(file_path, req)
        except (ValueError, UnicodeDecodeError) as e:
            return self.s3_error(400, "InvalidTextEncoding" if isinstance(e, UnicodeDecodeError) else "JSONParsingError",
                                 str(e))
        secret = KNOWN.get(ak, ("", ""))[0]
        self.stream(result, mode, "secret %s token %s" % (secret, self.headers.get("x-amz-security-token", "")))

    def stream(self, result, mode, echo=""):
        pieces = split_payload(result, ARGS.big_chunks)
        half = len(pieces) // 2
        n = len(result)

        def messages():
            yield event("Cont")
            for i, p in enumerate(pieces):
                if mode in ("error-event", "cut", "error-event-echo", "exception-echo") and i == half:
                    break
                if mode == "stall" and i == half:
                    yield None
                yield event("Records", p, "application/octet-stream", corrupt=(mode == "bad-crc" and i == 1))
                if i == half:
                    yield event("Progress", b"<Progress><BytesScanned>1</BytesScanned></Progress>", "text/xml")
            if mode == "error-event":
                yield message([(":error-code", "InternalError"),
                               (":error-message", "We encountered an internal error. Please try again."),
                               (":message-type", "error")])
            elif mode == "error-event-echo":
                yield message([(":error-code", "InternalError"), (":error-message", echo),
                               (":message-type", "error")])
            elif mode == "exception-echo":
                yield message([(":exception-type", "InternalError"), (":message-type", "exception")],
                              echo.encode())
            elif mode != "cut":
                yield event("Stats", ("<Stats><BytesScanned>%d</BytesScanned><BytesProcessed>%d</BytesProcessed>"
                                      "<BytesReturned>%d</BytesReturned></Stats>" % (n, n, n)).encode(), "text/xml")
                if mode != "no-end":
                    yield event("End")

        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("x-amz-request-id", "FAKEREQ%04d" % COUNTERS["s3"])
        self.end_headers()
        # HTTP chunks of their own sizes, not lined up with the messages.
        sizes = [65521, 8191, 131071] if ARGS.big_chunks else [1, 10, 100, 7, 1000, 3]
        pending, k = b"", 0
        for m in messages():
            if m is None:
                if pending:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(pending), pending))
                    pending = b""
                self.wfile.flush()
                time.sleep(30)
                continue
            pending += m
            while len(pending) >= sizes[k % len(sizes)]:
                size = sizes[k % len(sizes)]
                self.wfile.write(b"%x\r\n%s\r\n" % (size, pending[:size]))
                pending = pending[size:]
                k += 1
        if pending:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(pending), pending))
        if mode == "cut":
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self.wfile.write(b"0\r\n\r\n")


class GetObjectHandler(Handler):
    """S3 GetObject, in methods of its own."""

    def get_object(self):
        with LOCK:
            COUNTERS["s3"] += 1
            nth = COUNTERS["s3"]
        raw_path, _, raw_query = self.path.partition("?")
        bucket, key = self.bucket_key(raw_path)
        ok, code, region, ak = verify_sigv4(self, b"", "s3")
        record({"route": "s3", "n": nth, "method": "GET", "path": raw_path, "query": raw_query,
                "host": self.headers.get("Host", ""), "bucket": bucket, "key": key, "auth_ok": ok,
                "auth_code": code, "region": region, "access_key": ak})
        if not ok:
            return self.s3_error(403 if code != "AuthorizationHeaderMalformed" else 400, code)
        mode, file_path = self.object_for(bucket, key)
        if file_path is None:
            return None
        with open(file_path, "rb") as f:
            data = f.read()
        encoding = mode.split(":", 1)[1] if mode.startswith("encoding:") else None
        if encoding == "gzip":
            data = gzip.compress(data)
        self.send_response(200)
        if encoding is not None:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", '"%s"' % hashlib.md5(data).hexdigest())
        self.send_header("x-amz-request-id", "FAKEREQ%04d" % nth)
        self.end_headers()
        # Written in odd-sized pieces as it would arrive; cut and stall stop
        # half-way (cut: the connection drops short of Content-Length).
        sizes = [65521, 8191, 131071] if ARGS.big_chunks else [1, 10, 100, 7, 1000, 3]
        half, i, k = len(data) // 2, 0, 0
        while i < len(data):
            if i >= half and mode in ("cut", "stall"):
                self.wfile.flush()
                if mode == "cut":
                    self.connection.shutdown(socket.SHUT_RDWR)
                    self.close_connection = True
                    return
                time.sleep(30)
                mode = "normal"
            n = sizes[k % len(sizes)]
            if mode in ("cut", "stall"):
                n = min(n, half - i) or n
            self.wfile.write(data[i:i + n])
            i, k = i + n, k + 1
        self.wfile.flush()

    def bucket_key(self, raw_path):
        """Path-style /<bucket>/<key>, or virtual-hosted <bucket>.<host>/<key>."""
        host = self.headers.get("Host", "")
        path = urllib.parse.unquote(raw_path)
        hostname = host.rsplit(":", 1)[0] if not host.startswith("[") else host
        if hostname.count(".") >= 1 and not hostname.replace(".", "").isdigit() and hostname != "localhost":
            return hostname.split(".", 1)[0], path[1:]
        bucket, _, key = path[1:].partition("/")
        return bucket, key


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default="")
    ap.add_argument("--cred", action="append", default=[])
    ap.add_argument("--region", default="")
    ap.add_argument("--web-token", default="")
    ap.add_argument("--container-token", default="")
    ap.add_argument("--expiry-seconds", type=int, default=3600)
    ap.add_argument("--imds-v1", action="store_true")
    ap.add_argument("--imds-token", default="ok")
    ap.add_argument("--sso-token", default="")
    ap.add_argument("--sso-refresh-token", default="")
    ap.add_argument("--line-break", action="store_true")
    ap.add_argument("--deep-answers", action="store_true")
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--control", default="")
    ap.add_argument("--log", default="")
    ap.add_argument("--big-chunks", action="store_true")
    ap.add_argument("--port", type=int, default=0)
    ARGS = ap.parse_args()
    if ARGS.imds_v1:
        ARGS.imds_token = "404"
    for c in ARGS.cred:
        parts = c.split(":")
        KNOWN[parts[0]] = (parts[1], parts[2] if len(parts) > 2 else "")
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), GetObjectHandler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
