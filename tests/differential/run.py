#!/usr/bin/env python3
"""Differential credentials test: the service's credential chain (probe) and
the official AWS SDK for JavaScript v3 chain (chain.mjs) run on the same table
of environments against one loopback fake (S3, STS, SSO portal and OIDC,
container endpoint, IMDS). Each must reach S3 with the same identity, or both
fail. Every case points every endpoint at loopback and HOME at a temp dir.

usage: run.py PROBE   (exit 0: every case as the table says; 77: no node)
"""

import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "fakes", "s3.py")
SECRET = "diffSecretKey/1234567890abcdefghijklmnop"
CREDS = ["AKIDSTATIC:" + SECRET, "AKIDENVKEY:" + SECRET, "AKIDENVTOK:" + SECRET + ":env-session-token",
         "AKIDMIDDLE:" + SECRET, "AKIDPROC:" + SECRET]
STATIC = "aws_access_key_id = AKIDSTATIC\naws_secret_access_key = " + SECRET + "\n"
ENV_KEYS = {"AWS_ACCESS_KEY_ID": "AKIDENVKEY", "AWS_SECRET_ACCESS_KEY": SECRET}
ROLE = "arn:aws:iam::123456789012:role/reader"
SSO = ("[sso-session corp]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
       "[profile sso]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Reader\n"
       "[profile legacy]\nsso_start_url = https://corp.example/start\nsso_region = eu-west-1\n"
       "sso_account_id = 111122223333\nsso_role_name = Reader\n")
PROC = ("#!/bin/sh\nprintf '{\"Version\":1,\"AccessKeyId\":\"AKIDPROC\",\"SecretAccessKey\":\"%s\"}' '"
        + SECRET + "'\n")

STS_REGION = ("kept: role calls signed for the environment's region, else the S3 client's (the guide's order); "
              "this SDK signs for us-east-1 unless the role profile names a region")

# name, config file, credentials file, environment, fake options, SSO cache
# (key, expires in s, refresh token), kept difference (None: must agree).
CASES = [
    ("env keys", "", "", ENV_KEYS, [], None, None),
    ("env keys with session token",
     "", "", {"AWS_ACCESS_KEY_ID": "AKIDENVTOK", "AWS_SECRET_ACCESS_KEY": SECRET,
              "AWS_SESSION_TOKEN": "env-session-token"}, [], None, None),
    ("env session token with CRLF", "", "", {**ENV_KEYS, "AWS_SESSION_TOKEN": "x\r\nX-Injected: 1"}, [], None, None),
    ("default profile static", "", "[default]\n" + STATIC, {}, [], None, None),
    ("named profile static", "", "[ci]\n" + STATIC, {"AWS_PROFILE": "ci"}, [], None, None),
    ("inline comment after the key", "",
     "[ci]\naws_access_key_id = AKIDSTATIC # ci user\naws_secret_access_key = " + SECRET + " ; note\n",
     {"AWS_PROFILE": "ci"}, [], None, None),
    ("credentials file under ~/", "", "[ci]\n" + STATIC,
     {"AWS_PROFILE": "ci", "AWS_SHARED_CREDENTIALS_FILE": "~/.aws/credentials"}, [], None, None),
    ("missing AWS_PROFILE", "", "[ci]\n" + STATIC, {"AWS_PROFILE": "nope"}, [], None,
     "kept: a configuration that cannot be loaded is fatal; this SDK goes on to the instance role"),
    ("env keys and AWS_PROFILE", "", "[ci]\n" + STATIC, {**ENV_KEYS, "AWS_PROFILE": "ci"}, [], None,
     "kept: environment keys win over AWS_PROFILE (the service's documented order); this SDK skips them"),
    ("assume role, region in the role profile",
     "[profile r]\nrole_arn = " + ROLE + "\nsource_profile = base\nregion = ap-south-2\n", "[base]\n" + STATIC,
     {"AWS_PROFILE": "r"}, [], None, None),
    ("assume role, region from AWS_REGION",
     "[profile r]\nrole_arn = " + ROLE + "\nsource_profile = base\n", "[base]\n" + STATIC,
     {"AWS_PROFILE": "r", "AWS_REGION": "eu-west-1"}, [], None, STS_REGION),
    ("assume role, region of the S3 client only",
     "[profile r]\nrole_arn = " + ROLE + "\nsource_profile = base\n", "[base]\n" + STATIC,
     {"AWS_PROFILE": "r"}, [], None, STS_REGION),
    ("source profile with static keys and a role",
     "[profile r]\nrole_arn = " + ROLE + "\nsource_profile = mid\n"
     "[profile mid]\nrole_arn = arn:aws:iam::123456789012:role/mid\nsource_profile = base\n",
     "[mid]\naws_access_key_id = AKIDMIDDLE\naws_secret_access_key = " + SECRET + "\n[base]\n" + STATIC,
     {"AWS_PROFILE": "r", "AWS_REGION": "eu-west-1"}, [], None, STS_REGION),
    ("credential_source Environment",
     "[profile r]\nrole_arn = " + ROLE + "\ncredential_source = Environment\n", "",
     {**ENV_KEYS, "AWS_PROFILE": "r", "AWS_REGION": "eu-west-1"}, [], None, STS_REGION),
    ("web identity from the environment", "", "",
     {"AWS_WEB_IDENTITY_TOKEN_FILE": "%HOME%/token", "AWS_ROLE_ARN": ROLE, "AWS_ROLE_SESSION_NAME": "s",
      "AWS_REGION": "eu-west-1"}, [], None, None),
    ("web identity from a profile",
     "[profile w]\nrole_arn = " + ROLE + "\nweb_identity_token_file = %HOME%/token\nrole_session_name = s\n", "",
     {"AWS_PROFILE": "w", "AWS_REGION": "eu-west-1"}, [], None, None),
    ("container with token", "", "",
     {"AWS_CONTAINER_CREDENTIALS_FULL_URI": "%FAKE%/creds", "AWS_CONTAINER_AUTHORIZATION_TOKEN": "ctok"}, [],
     None, None),
    ("container with token file", "", "",
     {"AWS_CONTAINER_CREDENTIALS_FULL_URI": "%FAKE%/creds",
      "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": "%HOME%/ctoken"}, [], None, None),
    ("container token refused", "", "",
     {"AWS_CONTAINER_CREDENTIALS_FULL_URI": "%FAKE%/creds", "AWS_CONTAINER_AUTHORIZATION_TOKEN": "wrong"}, [],
     None, None),
    ("IMDSv2", "", "", {}, [], None, None),
    ("IMDS token 403: IMDSv1", "", "", {}, ["--imds-token", "403"], None, None),
    ("IMDS token time-out: IMDSv1", "", "", {}, ["--imds-token", "timeout"], None, None),
    ("IMDS token 403, IMDSv1 disabled", "", "", {"AWS_EC2_METADATA_V1_DISABLED": "true"},
     ["--imds-token", "403"], None, None),
    ("IMDS token 403, IMDSv1 disabled in the profile", "[default]\nec2_metadata_v1_disabled = true\n", "", {},
     ["--imds-token", "403"], None, None),
    ("nothing, IMDS off", "", "", {"AWS_EC2_METADATA_DISABLED": "true"}, [], None, None),
    ("SSO session", SSO, "", {"AWS_PROFILE": "sso"}, [], ("corp", 3600, ""), None),
    ("SSO legacy form", SSO, "", {"AWS_PROFILE": "legacy"}, [], ("https://corp.example/start", 3600, ""), None),
    ("SSO token expired, refreshed", SSO, "", {"AWS_PROFILE": "sso"}, [], ("corp", -60, "r1"), None),
    ("SSO token expired, no refresh", SSO, "", {"AWS_PROFILE": "sso"}, [], ("corp", -60, ""), None),
    ("SSO without login", SSO, "", {"AWS_PROFILE": "sso"}, [], None, None),
    ("credential_process", "[profile p]\ncredential_process = \"%HOME%/cred proc\" --x\n", "",
     {"AWS_PROFILE": "p"}, [], None, None),
    ("credential_process fails", "[profile p]\ncredential_process = /bin/false\n", "", {"AWS_PROFILE": "p"}, [],
     None, "kept: a configured source that fails is reported, not replaced by the instance role as this SDK does"),
]

S3_REGION = "us-west-2"


def start_fake(tmp, extra):
    root = os.path.join(tmp, "objects")
    os.makedirs(os.path.join(root, "bkt"))
    with open(os.path.join(root, "bkt", "inv.csv"), "w") as f:
        f.write("ip,name\n192.0.2.1,a\n")
    args = [sys.executable, FAKE, "--root", root, "--log", os.path.join(tmp, "log"),
            "--web-token", "wt", "--container-token", "ctok", "--sso-token", "portal-token",
            "--sso-refresh-token", "r1"] + extra
    for c in CREDS:
        args += ["--cred", c]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(p.stdout.readline())
    return p, "http://127.0.0.1:%d" % port


def identity(log_path):
    """What the fake saw: the S3 request's key class and auth, and the STS calls."""
    s3, sts, sso = [], [], 0
    if os.path.exists(log_path):
        for line in open(log_path):
            e = json.loads(line)
            if e["route"] == "s3":
                s3.append((re.sub(r"FAKE\d+$", "", e["access_key"]), e["auth_ok"]))
            elif e["route"] == "sts":
                sts.append((e["action"], e["role"], e.get("region", ""), e.get("access_key", "")))
            elif e["route"] == "sso" and e["token_ok"]:
                sso += 1
        os.unlink(log_path)
    ok = bool(s3) and s3[-1][1]
    return ("reached S3 as %s" % s3[-1][0], tuple(sts), sso > 0) if ok else ("fails",)


def run_case(case, probe):
    name, config, credentials, env, fake_args, sso, kept = case
    tmp = tempfile.mkdtemp(prefix="sdsync-diff-")
    fake = None
    try:
        fake, url = start_fake(tmp, fake_args)
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, ".aws", "sso", "cache"))

        def sub(text):
            return text.replace("%HOME%", home).replace("%FAKE%", url)
        for fname, text in (("config", config), ("credentials", credentials)):
            if text:
                with open(os.path.join(home, ".aws", fname), "w") as f:
                    f.write(sub(text))
        for fname, text in (("token", "wt"), ("ctoken", "ctok")):
            with open(os.path.join(home, fname), "w") as f:
                f.write(text)
        with open(os.path.join(home, "cred proc"), "w") as f:
            f.write(PROC)
        os.chmod(os.path.join(home, "cred proc"), 0o755)
        if sso:
            key, expires_in, refresh = sso
            at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=expires_in)
            doc = {"startUrl": "https://corp.example/start", "region": "eu-west-1", "accessToken": "portal-token",
                   "expiresAt": at.strftime("%Y-%m-%dT%H:%M:%SZ")}
            if refresh:
                doc.update(refreshToken=refresh, clientId="cid", clientSecret="csecret",
                           registrationExpiresAt="2099-01-01T00:00:00Z")
                doc["accessToken"] = "expired-token"
            with open(os.path.join(home, ".aws", "sso", "cache", hashlib.sha1(key.encode()).hexdigest() + ".json"),
                      "w") as f:
                json.dump(doc, f)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                "AWS_ENDPOINT_URL": url, "AWS_EC2_METADATA_SERVICE_ENDPOINT": url}
        full = dict(base, **{k: sub(v) for k, v in env.items()})
        seen = []
        outputs = []
        for cmd in ([probe, S3_REGION, "bkt", "inv.csv"],
                    ["node", os.path.join(HERE, "chain.mjs"), url, S3_REGION, "bkt", "inv.csv"]):
            r = subprocess.run(cmd, env=full, capture_output=True, text=True, timeout=20, cwd=HERE)
            outputs.append(r.stdout.strip()[:200])
            seen.append(identity(os.path.join(tmp, "log")))
            if sso and sso[2]:  # restore the expired cache for the second client
                at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)
                doc.update(accessToken="expired-token", expiresAt=at.strftime("%Y-%m-%dT%H:%M:%SZ"))
                with open(os.path.join(home, ".aws", "sso", "cache",
                                       hashlib.sha1(sso[0].encode()).hexdigest() + ".json"), "w") as f:
                    json.dump(doc, f)
        return seen, outputs
    finally:
        if fake:
            fake.kill()
            fake.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    probe = sys.argv[1]
    if shutil.which("node") is None:
        print("node not found: skipped")
        return 77
    if not os.path.isdir(os.path.join(HERE, "node_modules", "@aws-sdk", "credential-providers")):
        print("tests/differential/node_modules missing: run scripts/setup-node")
        return 1
    bad = 0
    # Cases are independent (own fake, own HOME); a few at a time keeps the
    # run short without crowding two cores.
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = list(pool.map(lambda c: run_case(c, probe), CASES))
    for case, ((svc, ref), (svc_out, ref_out)) in zip(CASES, results):
        same = svc == ref
        kept = case[6]
        verdict = "same" if same else ("different (%s)" % kept if kept else "DIFFERENT")
        print("%-48s %s" % (case[0], verdict))
        if not same or svc[0] == "fails":
            print("    service: %s | %s\n    sdk:     %s | %s" % (svc, svc_out, ref, ref_out))
        if not same and not kept:
            bad += 1
        if same and kept:
            print("    listed as a kept difference but both agree")
            bad += 1
    print("%d cases, %d unexpected" % (len(CASES), bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
