#!/bin/sh
# NetBox source against a model of a real server's time. The fake NetBox
# sleeps as long as NetBox would take to render each page (figures from
# NetBox's issue threads and its container image: 0.05 s per request,
# 0.75 ms per entry, 2 ms more per entry with config_context rendered,
# 0.5 us per row an offset skips) and renders at most 4 pages at once (its
# worker count). One NetboxTargets run per mode, each set against the
# floor: the server's total work for that mode's requests divided by its
# workers, and against that total work (one worker, the plain walk's floor).
# Modes: default (the server's 50 per page, every member), fields
# (page_size 1000, fields yes), parallel (as fields, parallel 4), cursor (as
# fields, cursor yes), cursor-parallel (both).
# Usage: bench/netbox_latency.sh [build dir configured with -DSDSYNC_BENCH=ON; default build-bench]
# NB_DEVICES, NB_VMS (default 50000, 10000), NB_RUNS (runs per mode, default 1),
# NB_MODES (default "default fields parallel cursor cursor-parallel").
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-bench}
DEVICES=${NB_DEVICES:-50000}
VMS=${NB_VMS:-10000}
RUNS=${NB_RUNS:-1}
MODES=${NB_MODES:-"default fields parallel cursor cursor-parallel"}
REQUEST=0.05 OBJECT=0.00075 CONTEXT=0.002 SKIP=0.0000005 WORKERS=4
TOKEN="0123456789abcdef0123456789abcdef01234567"

"$SRC/scripts/setup" libbenchmark-dev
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

"$SRC/tests/fakes/netbox.py" --generate-devices "$DEVICES" --generate-vms "$VMS" --page-size 50 \
  --max-page-size 1000 --token "Token $TOKEN" --cache --workers "$WORKERS" --request-cost "$REQUEST" \
  --object-cost "$OBJECT" --context-cost "$CONTEXT" --skip-cost "$SKIP" >"$TMP/port" 2>"$TMP/fake.err" &
FAKE_PID=$!
i=0
while [ ! -s "$TMP/port" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
PORT=$(head -1 "$TMP/port")
mkdir -p "$TMP/out"

# The server's total work for the requests of a mode, in seconds.
work() { # page context(0/1) cursor(0/1)
  python3 -c "
page, context, cursor = $1, $2, $3
total = 0.0
for n in ($DEVICES, $VMS):
    offset = 0
    while True:
        shown = min(page, n - offset)
        total += $REQUEST + ($OBJECT + ($CONTEXT if context else 0)) * shown + (0 if cursor else $SKIP * offset)
        offset += page
        if offset >= n:
            break
print(total)"
}

run() { # mode: prints seconds, peak RSS in MB, simdjson kernel
  case $1 in
    default) set -- ;;
    fields) set -- NB_BENCH_PAGE_SIZE=1000 NB_BENCH_FIELDS=1 ;;
    parallel) set -- NB_BENCH_PAGE_SIZE=1000 NB_BENCH_FIELDS=1 NB_BENCH_PARALLEL=4 ;;
    cursor) set -- NB_BENCH_PAGE_SIZE=1000 NB_BENCH_FIELDS=1 NB_BENCH_CURSOR=1 ;;
    cursor-parallel) set -- NB_BENCH_PAGE_SIZE=1000 NB_BENCH_FIELDS=1 NB_BENCH_CURSOR=1 NB_BENCH_PARALLEL=4 ;;
    *) echo "unknown mode $1" >&2; exit 2 ;;
  esac
  env "$@" NB_BENCH_FQDN="127.0.0.1:$PORT" NB_BENCH_OUT="$TMP/out" "$BENCH" --benchmark_filter=BM_NetboxTargets \
    --benchmark_format=json >"$TMP/a.json" 2>"$TMP/a.err"
  python3 -c "import json;b=json.load(open('$TMP/a.json'))['benchmarks'][0];print(b['real_time']/1000, b['peak_rss_mb'], b.get('label', '?'))"
}

printf 'latency model: %d devices + %d vms, %s workers; per request %s s, per entry %s s, +%s s with config_context, %s s per row skipped\n' \
  "$DEVICES" "$VMS" "$WORKERS" "$REQUEST" "$OBJECT" "$CONTEXT" "$SKIP"
printf '%-16s %9s %9s %9s %8s %10s %8s  %s\n' mode wall_s work_s floor_s /floor /one_worker rss_mb simdjson
for mode in $MODES; do
  case $mode in
    default) W=$(work 50 1 0) ;;
    cursor*) W=$(work 1000 0 1) ;;
    *) W=$(work 1000 0 0) ;;
  esac
  for _ in $(seq "$RUNS"); do
    set -- $(run "$mode")
    printf '%-16s %9.2f %9.2f %9.2f %8.3f %10.3f %8.1f  %s\n' "$mode" "$1" "$W" "$(echo "$W / $WORKERS" | bc -l)" \
      "$(echo "$1 * $WORKERS / $W" | bc -l)" "$(echo "$1 / $W" | bc -l)" "$2" "$3"
  done
done
echo "goals: parallel /floor <= 1.2; fields and cursor /one_worker <= 1.05"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
