#!/usr/bin/env python3
"""Writes the demo's S3 inventory objects: one CSV and one JSON object with a
few hundred hosts across sites, IPv4 and IPv6, under <root>/<bucket>/inventory/."""
import json
import os
import sys

root, bucket = sys.argv[1], sys.argv[2]
folder = os.path.join(root, bucket, "inventory")
os.makedirs(folder, exist_ok=True)
sites = ["fra1", "ams2", "lon3", "nyc1"]

with open(os.path.join(folder, "linux.csv"), "w", encoding="utf-8") as f:
    f.write("ip;name;zone;notificationtype\n")
    for i in range(200):
        ip = "192.0.2.%d" % (i + 1) if i % 4 else "2001:db8:%x::%x" % (i // 4, i + 1)
        kind = "prod" if i % 3 else "stage"
        f.write("%s;linux-%03d;%s;%s\n" % (ip, i, sites[i % len(sites)], kind))

groups = {}
for i in range(120):
    site = sites[i % len(sites)]
    ip = "198.51.100.%d" % (i + 1) if i % 5 else "2001:db8:ffff::%x" % (i + 1)
    groups.setdefault("switches-" + site, []).append(
        {"ip": ip, "name": "sw-%03d" % i, "zone": site, "notificationtype": "prod" if i % 2 else "stage"})
with open(os.path.join(folder, "network.json"), "w", encoding="utf-8") as f:
    json.dump(groups, f, indent=1)
