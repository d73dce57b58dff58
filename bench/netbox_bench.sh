#!/bin/sh
# NetBox source benchmark: 100,000 devices + 20,000 virtual machines of NetBox 4
# shaped JSON (about 2 KB each) in pages of 1,000 from a loopback fake. Prints
# (a) one NetboxTargets run (5 keys x 2 files x 2 endpoints) and its peak RSS,
# (b) curl fetching the same pages one after another, (c) the decoder alone.
# Usage: bench/netbox_bench.sh [build dir configured with -DSDSYNC_BENCH=ON; default build-bench,
#        configured so when new]
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-bench}
DEVICES=${NB_DEVICES:-100000}
VMS=${NB_VMS:-20000}
PAGE=1000
TOKEN="0123456789abcdef0123456789abcdef01234567"

"$SRC/scripts/setup" libbenchmark-dev curl bc
[ -f "$BUILD/CMakeCache.txt" ] ||
  cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSDSYNC_BENCH=ON -DSDSYNC_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target bench_netbox_bench -j2 >/dev/null
BENCH=$(find "$BUILD" -name bench_netbox_bench -type f | head -1)

TMP=$(mktemp -d)
FAKE_PID=""
cleanup() {
  [ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

"$SRC/tests/fakes/netbox.py" --generate-devices "$DEVICES" --generate-vms "$VMS" --page-size "$PAGE" \
  --token "Token $TOKEN" --cache >"$TMP/port" 2>"$TMP/fake.err" &
FAKE_PID=$!
i=0
while [ ! -s "$TMP/port" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
PORT=$(head -1 "$TMP/port")
BASE="http://127.0.0.1:$PORT"

# The exact URLs the job requests: the first page, then the "next" links.
: >"$TMP/curl.cfg"
add_urls() { # path count
  echo "url = \"$BASE$1?region=\"" >>"$TMP/curl.cfg"
  echo "output = /dev/null" >>"$TMP/curl.cfg"
  off=$PAGE
  while [ $off -lt "$2" ]; do
    echo "url = \"$BASE$1?region=&limit=$PAGE&offset=$off\"" >>"$TMP/curl.cfg"
    echo "output = /dev/null" >>"$TMP/curl.cfg"
    off=$((off + PAGE))
  done
}
add_urls /api/dcim/devices "$DEVICES"
add_urls /api/virtualization/virtual-machines "$VMS"
fetch() { curl -s -f -H "Authorization: Token $TOKEN" -K "$TMP/curl.cfg"; }

now() { date +%s.%N; }
echo "building and caching $((DEVICES + VMS)) entries in the fake (one pass)..." >&2
fetch
curl -s -f -H "Authorization: Token $TOKEN" "$BASE/api/dcim/devices?region=" -o "$TMP/page.json"
BYTES=$(($(wc -c <"$TMP/page.json")))

# (b) the floor: best of 3 curl passes.
B=""
for _ in 1 2 3; do
  t0=$(now); fetch; t1=$(now)
  t=$(echo "$t1 - $t0" | bc -l)
  if [ -z "$B" ] || [ "$(echo "$t < $B" | bc -l)" = 1 ]; then B=$t; fi
done

# (a) one whole run, in its own process for its peak RSS; best of 3.
mkdir -p "$TMP/out"
A=""
RSS=""
for _ in 1 2 3; do
  NB_BENCH_FQDN="127.0.0.1:$PORT" NB_BENCH_OUT="$TMP/out" "$BENCH" --benchmark_filter=BM_NetboxTargets \
    --benchmark_format=json >"$TMP/a.json" 2>"$TMP/a.err"
  t=$(python3 -c "import json;b=json.load(open('$TMP/a.json'))['benchmarks'][0];print(b['real_time']/1000)")
  r=$(python3 -c "import json;b=json.load(open('$TMP/a.json'))['benchmarks'][0];print(b['peak_rss_mb'])")
  if [ -z "$A" ] || [ "$(echo "$t < $A" | bc -l)" = 1 ]; then A=$t; RSS=$r; fi
done
CREATED=$(grep -c "Targets created: " "$TMP/a.err" || true)

# (a') the fetch and decoding alone (GetNetboxData), to split (a); best of 3.
F=""
for _ in 1 2 3; do
  NB_BENCH_FQDN="127.0.0.1:$PORT" "$BENCH" --benchmark_filter=BM_GetNetboxData --benchmark_format=json \
    >"$TMP/f.json" 2>/dev/null
  t=$(python3 -c "import json;b=json.load(open('$TMP/f.json'))['benchmarks'][0];print(b['real_time']/1000)")
  if [ -z "$F" ] || [ "$(echo "$t < $F" | bc -l)" = 1 ]; then F=$t; fi
done

# (c) the decoder alone on one page in memory.
NB_BENCH_PAGE="$TMP/page.json" "$BENCH" --benchmark_filter='BM_DecodePage' --benchmark_format=json \
  >"$TMP/c.json" 2>/dev/null
C=$(python3 -c "
import json
for b in json.load(open('$TMP/c.json'))['benchmarks']:
    print('  %-28s %8.1f MB/s' % (b['name'], b['bytes_per_second'] / 1e6))")

TOTAL=$(echo "$BYTES * ($DEVICES + $VMS) / $PAGE / 1000000" | bc -l)
printf 'entries: %d devices + %d vms, pages of %d, first page %d bytes (~%.0f MB in all)\n' \
  "$DEVICES" "$VMS" "$PAGE" "$BYTES" "$TOTAL"
printf '(a) NetboxTargets, 5 keys x 2 files x 2 endpoints: %.3f s, peak RSS %.1f MB, %d files written\n' \
  "$A" "$RSS" "$CREATED"
printf "(a') of which fetching and decoding both lists:    %.3f s\n" "$F"
printf '(b) curl, the same pages one after another:        %.3f s\n' "$B"
printf "(a)/(b) = %.2f (goal <= 1.5), (a')/(b) = %.2f; peak RSS goal <= 150 MB\n" "$(echo "$A / $B" | bc -l)" \
  "$(echo "$F / $B" | bc -l)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "(c) page decoder alone, in memory (whole page; 16 KiB pieces through the pipe to a second thread):"
echo "$C"
