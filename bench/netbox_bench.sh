#!/bin/sh
# NetBox source benchmark: 100,000 devices + 20,000 virtual machines of NetBox 4
# shaped JSON (about 2 KB each) in pages of 1,000 from a loopback fake. Prints
# (a) one NetboxTargets run (5 keys x 2 files x 2 endpoints) and its peak RSS,
# (b) curl fetching the same pages one after another, (c) the decoder alone,
# (d) run (a) with fields: yes, and the bytes both transfer. Each timed figure
# is the median of RUNS runs (default 3), as the machine is shared; (a)-(b) is
# the median of the differences of (a) and (b) runs made in pairs.
# METRICS=1 adds (e): run (a) with the metrics endpoint on and scraped every
# 100 ms, in rounds alternating with runs without it, and the loss in per cent.
# Usage: bench/netbox_bench.sh [build dir configured with -DSDSYNC_BENCH=ON; default build-bench,
#        configured so when new]
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-bench}
DEVICES=${NB_DEVICES:-100000}
VMS=${NB_VMS:-20000}
PAGE=1000
RUNS=${NB_RUNS:-3}
FIELDS_HW="exclude=config_context&fields=name%2Csite%2Cdevice_type%2Cprimary_ip%2Ccustom_fields&"
FIELDS_VM="exclude=config_context&fields=name%2Csite%2Cplatform%2Cprimary_ip%2Ccustom_fields&"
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
add_urls() { # cfg path count query-prefix
  echo "url = \"$BASE$2?$4region=\"" >>"$1"
  echo "output = /dev/null" >>"$1"
  off=$PAGE
  while [ $off -lt "$3" ]; do
    echo "url = \"$BASE$2?$4region=&limit=$PAGE&offset=$off\"" >>"$1"
    echo "output = /dev/null" >>"$1"
    off=$((off + PAGE))
  done
}
: >"$TMP/curl.cfg"
add_urls "$TMP/curl.cfg" /api/dcim/devices "$DEVICES" ""
add_urls "$TMP/curl.cfg" /api/virtualization/virtual-machines "$VMS" ""
: >"$TMP/fields.cfg"
add_urls "$TMP/fields.cfg" /api/dcim/devices "$DEVICES" "$FIELDS_HW"
add_urls "$TMP/fields.cfg" /api/virtualization/virtual-machines "$VMS" "$FIELDS_VM"
fetch() { curl -s -f -H "Authorization: Token $TOKEN" -K "${1:-$TMP/curl.cfg}"; }
bytes() { curl -s -f -H "Authorization: Token $TOKEN" -w '%{size_download}\n' -K "$1" | awk '{s+=$1} END {print s}'; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

now() { date +%s.%N; }
echo "building and caching $((DEVICES + VMS)) entries in the fake (one pass each way)..." >&2
fetch
fetch "$TMP/fields.cfg"
curl -s -f -H "Authorization: Token $TOKEN" "$BASE/api/dcim/devices?region=" -o "$TMP/page.json"
BYTES=$(($(wc -c <"$TMP/page.json")))
ALL_BYTES=$(bytes "$TMP/curl.cfg")
FIELDS_BYTES=$(bytes "$TMP/fields.cfg")

# (a) one whole run, in its own process for its peak RSS, and (b) the floor,
# a curl pass, in pairs: the machine is shared, and load that drifts between
# a block of (a) runs and a block of (b) runs would land in (a)-(b). (d) is
# run (a) with fields: yes.
mkdir -p "$TMP/out"
one_target_run() { # [fields]: prints seconds and peak RSS in MB
  env ${1:+NB_BENCH_FIELDS=1} NB_BENCH_FQDN="127.0.0.1:$PORT" NB_BENCH_OUT="$TMP/out" "$BENCH" \
    --benchmark_filter=BM_NetboxTargets --benchmark_format=json >"$TMP/a.json" 2>"$TMP/a.err"
  python3 -c "import json;b=json.load(open('$TMP/a.json'))['benchmarks'][0];print(b['real_time']/1000, b['peak_rss_mb'])"
}
for _ in $(seq "$RUNS"); do
  t0=$(now); fetch; t1=$(now)
  b=$(echo "$t1 - $t0" | bc -l)
  set -- $(one_target_run)
  echo "$1 $2 $b $(echo "$1 - $b" | bc -l)"
done >"$TMP/pairs"
A=$(cut -d' ' -f1 "$TMP/pairs" | median)
RSS=$(cut -d' ' -f2 "$TMP/pairs" | median)
B=$(cut -d' ' -f3 "$TMP/pairs" | median)
AB=$(cut -d' ' -f4 "$TMP/pairs" | median)
CREATED=$(grep -c "Targets created: " "$TMP/a.err" || true)
for _ in $(seq "$RUNS"); do one_target_run fields; done | sort -n | awk '{t[NR]=$1; r[NR]=$2} END {m=int((NR+1)/2); print t[m], r[m]}' >"$TMP/d"
D=$(cut -d' ' -f1 "$TMP/d"); DRSS=$(cut -d' ' -f2 "$TMP/d")

# (a') the fetch and decoding alone (GetNetboxData), to split (a).
for _ in $(seq "$RUNS"); do
  NB_BENCH_FQDN="127.0.0.1:$PORT" "$BENCH" --benchmark_filter=BM_GetNetboxData --benchmark_format=json \
    >"$TMP/f.json" 2>/dev/null
  python3 -c "import json;b=json.load(open('$TMP/f.json'))['benchmarks'][0];print(b['real_time']/1000)"
done | median >"$TMP/f"
F=$(cat "$TMP/f")

# (c) the decoder alone on one page in memory, and as a walk feeds it; read on
# demand and with labels.
NB_BENCH_PAGE="$TMP/page.json" "$BENCH" --benchmark_filter='BM_Decode|BM_PageRead' --benchmark_format=json \
  --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true >"$TMP/c.json" 2>/dev/null
C=$(python3 -c "
import json
for b in json.load(open('$TMP/c.json'))['benchmarks']:
    if b['name'].endswith('_median'):
        goal = ' (goal >= 1500)' if b['name'].startswith('BM_Decode') else ''
        print('  %-28s %8.1f MB/s%s' % (b['name'], b['bytes_per_second'] / 1e6, goal))")

# (e) the endpoint on and scraped every 100 ms, alternating with plain runs
# so that both see the same load.
E_LINE=""
if [ "${METRICS:-0}" = 1 ]; then
  MPORT=$(python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])")
  one_run() { # [metrics]
    env ${1:+NB_BENCH_METRICS=127.0.0.1:$MPORT} NB_BENCH_FQDN="127.0.0.1:$PORT" NB_BENCH_OUT="$TMP/out" "$BENCH" \
      --benchmark_filter=BM_NetboxTargets --benchmark_format=json >"$TMP/e.json" 2>/dev/null &
    RUN_PID=$!
    SCRAPER=""
    if [ -n "${1:-}" ]; then
      python3 "$SRC/bench/scrape.py" "http://127.0.0.1:$MPORT/metrics" 0.1 >"$TMP/scrapes" &
      SCRAPER=$!
    fi
    wait "$RUN_PID"
    [ -n "$SCRAPER" ] && { kill -TERM "$SCRAPER"; wait "$SCRAPER" || true; cat "$TMP/scrapes" >>"$TMP/scrape_counts"; }
    python3 -c "import json;b=json.load(open('$TMP/e.json'))['benchmarks'][0];print(b['real_time']/1000, b['cpu_s'])"
  }
  : >"$TMP/off"; : >"$TMP/on"; : >"$TMP/scrape_counts"
  # Which goes first alternates too: a run right after another differs.
  for i in $(seq "$RUNS"); do
    if [ $((i % 2)) = 1 ]; then
      one_run >>"$TMP/off"; one_run metrics >>"$TMP/on"
    else
      one_run metrics >>"$TMP/on"; one_run >>"$TMP/off"
    fi
  done
  OFF=$(cut -d' ' -f1 "$TMP/off" | median); ON=$(cut -d' ' -f1 "$TMP/on" | median)
  OFF_CPU=$(cut -d' ' -f2 "$TMP/off" | median); ON_CPU=$(cut -d' ' -f2 "$TMP/on" | median)
  E_LINE=$(printf '(e) endpoint on, scraped every 100 ms: %.3f s (CPU %.3f s); alternating plain runs: %.3f s (CPU %.3f s); loss %.2f %% wall, %.2f %% CPU (goal < 2); scrapes (done failed) per run: %s' \
    "$ON" "$ON_CPU" "$OFF" "$OFF_CPU" "$(echo "($ON - $OFF) * 100 / $OFF" | bc -l)" \
    "$(echo "($ON_CPU - $OFF_CPU) * 100 / $OFF_CPU" | bc -l)" "$(tr '\n' ';' <"$TMP/scrape_counts")")
fi

TOTAL=$(echo "$BYTES * ($DEVICES + $VMS) / $PAGE / 1000000" | bc -l)
printf 'entries: %d devices + %d vms, pages of %d, first page %d bytes (~%.0f MB in all)\n' \
  "$DEVICES" "$VMS" "$PAGE" "$BYTES" "$TOTAL"
printf '(a) NetboxTargets, 5 keys x 2 files x 2 endpoints: %.3f s, peak RSS %.1f MB, %d files written\n' \
  "$A" "$RSS" "$CREATED"
printf "(a') of which fetching and decoding both lists:    %.3f s\n" "$F"
printf '(b) curl, the same pages one after another:        %.3f s\n' "$B"
printf "(a)-(b) = %.3f s, median of the paired runs' differences (goal <= 0.5); (a')-(b) = %.3f s; peak RSS goal <= 150 MB\n" \
  "$AB" "$(echo "$F - $B" | bc -l)"
printf '(d) with fields: yes: %.3f s, peak RSS %.1f MB; %d bytes instead of %d (%.1f times fewer; goal >= 5)\n' \
  "$D" "$DRSS" "$FIELDS_BYTES" "$ALL_BYTES" "$(echo "$ALL_BYTES / $FIELDS_BYTES" | bc -l)"
echo "(c) page decoder alone, in memory, one decoder reused (DecodeGatheredPage: the body gathered once;"
echo "    DecodePage: appended in 16 KiB pieces each time, as a walk does; PageRead: gathered, read on demand"
echo "    as pages above 16 MiB are, and with four netbox.labels):"
echo "$C"
[ -n "$E_LINE" ] && echo "$E_LINE"
echo "medians of $RUNS runs; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
