#!/bin/sh
# Idle service with the metrics endpoint on: context switches of all its
# threads (voluntary + involuntary, /proc/<pid>/task/*/status) over WINDOW
# seconds (default 10) with no scrape, then over the same window with one
# scrape a second. Both sources run once at start against the loopback fakes
# and then wait an hour; the goal is 0 switches in the quiet window, and in the
# scraped one only the endpoint's own (a few per scrape). Then the service's
# CPU time per scrape, from 1,000 scrapes back to back.
# Usage: bench/idle_wakeups.sh [build dir; default build-bench]
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-bench}
WINDOW=${WINDOW:-10}
BIN="$BUILD/sdsync"
TMP=$(mktemp -d)
PIDS=""
cleanup() {
  for p in $PIDS; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM
port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
wait_port() { i=0; while [ ! -s "$1" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done; head -1 "$1"; }

TOKEN=0123456789abcdef0123456789abcdef01234567
python3 "$SRC/tests/fakes/netbox.py" --generate-devices 100 --token "Token $TOKEN" >"$TMP/nb.port" 2>/dev/null &
PIDS="$PIDS $!"
mkdir -p "$TMP/s3/inv/inv" "$TMP/out"
printf 'ip,name\n192.0.2.1,a\n' >"$TMP/s3/inv/inv/hosts.csv"
python3 "$SRC/tests/fakes/s3.py" --root "$TMP/s3" --cred AKIDIDLE:idle-secret >"$TMP/s3.port" 2>/dev/null &
PIDS="$PIDS $!"
NB=$(wait_port "$TMP/nb.port"); S3=$(wait_port "$TMP/s3.port"); MPORT=$(port)
cat >"$TMP/config.yml" <<YML
s3:
  bucket: inv
  region: us-east-1
  cron: "@every 1h"
  key:
    - {folder: inv, name: hosts.csv, field_delimiter: ",", record_delimiter: "\n", targets: [{name: s3.json, path: $TMP/out}]}
netbox:
  fqdn: 127.0.0.1:$NB
  token: $TOKEN
  cron: "@every 1h"
  key:
    - {models: [model-00], targets: [{name: nb.json, path: $TMP/out}]}
metrics:
  listen: "127.0.0.1:$MPORT"
YML
AWS_ACCESS_KEY_ID=AKIDIDLE AWS_SECRET_ACCESS_KEY=idle-secret AWS_ENDPOINT_URL="http://127.0.0.1:$S3" \
  AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null NO_PROXY='*' \
  "$BIN" -config "$TMP/config.yml" 2>"$TMP/err" &
SVC=$!
PIDS="$PIDS $SVC"
i=0
while ! grep -q "Application started" "$TMP/err" && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
sleep 2
switches() {
  cat /proc/"$SVC"/task/*/status | awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print s}'
}
threads() { ls /proc/"$SVC"/task | wc -l; }
s0=$(switches); sleep "$WINDOW"; s1=$(switches)
n=0
while [ $n -lt "$WINDOW" ]; do
  curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$MPORT/metrics"
  n=$((n + 1)); sleep 1
done
s2=$(switches)
# The service's CPU per scrape: 1,000 scrapes back to back.
cpu() { awk '{print $14 + $15}' /proc/"$SVC"/stat; }
c0=$(cpu)
python3 -c "
import sys, urllib.request
o = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for _ in range(1000): o.open(sys.argv[1], timeout=5).read()" "http://127.0.0.1:$MPORT/metrics"
c1=$(cpu)
TICK=$(getconf CLK_TCK)
echo "threads: $(threads); ${WINDOW} s idle, no scrape: $((s1 - s0)) context switches (goal 0)"
echo "${WINDOW} s idle, one scrape a second: $((s2 - s1)) context switches ($(echo "($s2 - $s1) / $WINDOW" | bc -l | cut -c1-4) per scrape)"
printf '1,000 scrapes: %.0f ms CPU of the service, %.3f ms each; at one scrape per 100 ms, %.2f %% of one core\n' \
  "$(echo "($c1 - $c0) * 1000 / $TICK" | bc -l)" "$(echo "($c1 - $c0) / $TICK" | bc -l)" \
  "$(echo "($c1 - $c0) / $TICK" | bc -l)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
