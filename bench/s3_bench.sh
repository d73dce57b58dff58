#!/bin/sh
# S3 source benchmark: a 50 MB CSV object of 500,000 rows served by the
# loopback fake S3 (--big-chunks), one key with one target file of two
# endpoints per record. Prints, for RUNS rounds (default 3):
#  (a) the service (build/sdsync) from its start to the key's "Targets
#      created", and its peak RSS at that moment, in both modes: S3 Select
#      (select: yes) and GetObject with local decoding (select: no);
#  (b) the floor: the official JavaScript S3 client (bench/s3_floor_js,
#      installed here with npm ci) sending the same S3 Select request, decoding
#      every event and dropping the payloads, plus a fresh process that fills
#      a buffer the size of the target file and writes it once
#      (bench_s3_floor BM_FillAndWrite);
#  and, for reference: (c) this service's own fetch with every event dropped,
#      and the fake's own CPU time per request.
# The ratios (a)/(b) are taken from the best round of each; the goal is <= 2.0
# in both modes with peak RSS <= 300 MB. The two modes' files must be equal.
# METRICS=1 adds (e): select mode with metrics.listen set and the endpoint
# scraped every 100 ms, in rounds alternating with plain runs, and the loss
# in per cent.
# Usage: bench/s3_bench.sh [build dir configured with -DSDSYNC_BENCH=ON, Release; default
#        build-bench, configured so when new]
set -eu
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build-bench}
ROWS=${S3_ROWS:-500000}
RUNS=${RUNS:-3}

"$SRC/scripts/setup" libbenchmark-dev bc
# The floor's client, pinned by its lock file; fetched only here, and again
# only when the lock file changed.
if ! command -v node >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
JS="$SRC/bench/s3_floor_js"
want=$(sha256sum "$JS/package-lock.json" | cut -d' ' -f1)
if [ "$(cat "$JS/node_modules/.sdsync-lock.sha256" 2>/dev/null)" != "$want" ]; then
  (cd "$JS" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
  echo "$want" >"$JS/node_modules/.sdsync-lock.sha256"
fi
[ -f "$BUILD/CMakeCache.txt" ] ||
  cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DSDSYNC_BENCH=ON -DSDSYNC_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target sdsync bench_s3_floor -j2 >/dev/null
BIN="$BUILD/sdsync"
FLOOR=$(find "$BUILD" -name bench_s3_floor -type f | head -1)

TMP=$(mktemp -d)
FAKE_PID=""
cleanup() {
  [ -n "$FAKE_PID" ] && kill "$FAKE_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

# 100-byte rows: address, name, zone, notification type, two more columns.
mkdir -p "$TMP/s3/bench/inv" "$TMP/out/select" "$TMP/out/get"
python3 - "$TMP/s3/bench/inv/hosts.csv" "$ROWS" <<'EOF'
import sys
path, rows = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    f.write("ip,name,zone,notificationtype,rack,note\n")
    for i in range(rows):
        row = "10.%d.%d.%d,device-%d,eu-west-1a,team-email,rack-7," % (i >> 16, (i >> 8) & 255, i & 255, i)
        f.write(row + "x" * (99 - len(row)) + "\n")
EOF
OBJECT_BYTES=$(($(wc -c <"$TMP/s3/bench/inv/hosts.csv")))

# One configuration per mode, each with its own output directory.
for mode in select get; do
  [ $mode = select ] && select=yes || select=no
  cat >"$TMP/$mode.yml" <<EOF
s3:
  bucket: bench
  region: us-east-1
  cron: "@every 24h"
  select: $select
  key:
    - folder: inv
      name: hosts.csv
      field_delimiter: ","
      record_delimiter: "\n"
      targets:
        - name: hosts.json
          path: $TMP/out/$mode
          endpoints:
            - suffix: {v4: ":9100"}
              labels:
                - {name: exporter, value: node}
            - prefix: {v4: "icmp://"}
              labels:
                - {name: exporter, value: ping}
EOF
done

python3 "$SRC/tests/fakes/s3.py" --root "$TMP/s3" --cred AKIDBENCH:bench-secret --big-chunks \
  >"$TMP/port" 2>"$TMP/fake.err" &
FAKE_PID=$!
i=0
while [ ! -s "$TMP/port" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
PORT=$(head -1 "$TMP/port")

export AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret
export AWS_ENDPOINT_URL="http://127.0.0.1:$PORT" AWS_EC2_METADATA_DISABLED=true
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null
unset AWS_PROFILE AWS_REGION AWS_DEFAULT_REGION AWS_SESSION_TOKEN HTTP_PROXY HTTPS_PROXY http_proxy https_proxy
export S3_BENCH_REGION=us-east-1 S3_BENCH_BUCKET=bench S3_BENCH_KEY=inv/hosts.csv
export S3_BENCH_OUTPUT="$TMP/out/select/hosts.json"

# CPU seconds the fake has used so far.
fake_cpu() {
  python3 -c "import os,sys;f=open('/proc/%s/stat'%sys.argv[1]).read().rsplit(')',1)[1].split();print((int(f[11])+int(f[12]))/os.sysconf('SC_CLK_TCK'))" "$FAKE_PID"
}

# (a) one service run: seconds to "Targets created", VmHWM in MiB and CPU
# seconds of all its threads then.
run_service() { # mode: the config $TMP/<mode>.yml
  python3 - "$BIN" "$TMP/$1.yml" <<'EOF'
import os, signal, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen([sys.argv[1], "-config", sys.argv[2]], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
seconds, hwm, lines = None, None, []
for line in p.stderr:
    lines.append(line)
    if b"Targets created: " in line:
        seconds = time.monotonic() - t0
        for l in open("/proc/%d/status" % p.pid):
            if l.startswith("VmHWM:"):
                hwm = int(l.split()[1]) / 1024.0
        stat = open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()
        cpu = (int(stat[11]) + int(stat[12])) / os.sysconf("SC_CLK_TCK")
        break
    if b'"level":"error"' in line or b'"level":"fatal"' in line:
        break
p.send_signal(signal.SIGTERM)
p.wait()
if seconds is None:
    sys.stderr.write(b"".join(lines).decode(errors="replace"))
    sys.exit(1)
print("%.4f %.1f %.3f" % (seconds, hwm, cpu))
EOF
}

# A benchmark's real time in seconds, its CPU seconds over all threads, and
# one more counter.
floor_bench() { # filter counter
  "$FLOOR" --benchmark_filter="$1" --benchmark_format=json 2>/dev/null | python3 -c "
import json, sys
b = json.load(sys.stdin)['benchmarks'][0]
if b.get('error_occurred'): sys.exit('$1: ' + b.get('error_message', ''))
print('%.4f %.3f %s' % (b['real_time'] / 1000, b.get('cpu_s', 0), b.get('$2', 0)))"
}

# The JavaScript client's fetch: seconds from its request to End, and the
# Records bytes.
js_floor() {
  node "$SRC/bench/s3_floor_js/floor.mjs" | python3 -c "
import json, sys
d = json.load(sys.stdin)
print('%.4f %.1f' % (d['seconds'], d['records_bytes'] / 1e6))"
}

S_ALL="" G_ALL="" B_ALL="" FAKE_ALL=""
S="" SRSS="" G="" GRSS="" B=""
r=0
while [ $r -lt "$RUNS" ]; do
  r=$((r + 1))
  # Dirty pages of the last write are flushed before each timed phase.
  sync
  set -- $(run_service select); s=$1; s_rss=$2; s_cpu=$3
  sync
  set -- $(run_service get); g=$1; g_rss=$2; g_cpu=$3
  cmp -s "$TMP/out/select/hosts.json" "$TMP/out/get/hosts.json" ||
    { echo "the two modes wrote different target files" >&2; exit 1; }
  sync
  cpu1=$(fake_cpu)
  set -- $(js_floor); js=$1; records_mb=$2
  cpu2=$(fake_cpu)
  sync
  set -- $(floor_bench BM_FillAndWrite output_MB); write=$1; output_mb=$3
  set -- $(floor_bench BM_FetchAndDrain records_MB); c=$1
  b=$(echo "$js + $write" | bc -l)
  fake_b=$(echo "$cpu2 - $cpu1" | bc -l)
  printf 'round %d: select %.3f s (CPU %.3f s, RSS %.1f MiB) | get %.3f s (CPU %.3f s, RSS %.1f MiB) | floor %.3f s = JS fetch %.3f + fill+write %.3f | (c) own fetch+drain %.3f s | fake CPU %.3f s per select request\n' \
    "$r" "$s" "$s_cpu" "$s_rss" "$g" "$g_cpu" "$g_rss" "$b" "$js" "$write" "$c" "$fake_b"
  S_ALL="$S_ALL $s" G_ALL="$G_ALL $g" B_ALL="$B_ALL $b" FAKE_ALL="$FAKE_ALL $fake_b"
  if [ -z "$S" ] || [ "$(echo "$s < $S" | bc -l)" = 1 ]; then S=$s; SRSS=$s_rss; fi
  if [ -z "$G" ] || [ "$(echo "$g < $G" | bc -l)" = 1 ]; then G=$g; GRSS=$g_rss; fi
  if [ -z "$B" ] || [ "$(echo "$b < $B" | bc -l)" = 1 ]; then B=$b; fi
done

median() { echo "$@" | tr ' ' '\n' | grep . | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# (e) the endpoint on and scraped every 100 ms, alternating with plain runs.
if [ "${METRICS:-0}" = 1 ]; then
  MPORT=$(python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])")
  cp "$TMP/select.yml" "$TMP/metrics.yml"
  printf 'metrics:\n  listen: "127.0.0.1:%s"\n' "$MPORT" >>"$TMP/metrics.yml"
  OFF_ALL="" ON_ALL="" OFF_CPU="" ON_CPU="" SCRAPES=""
  r=0
  while [ $r -lt "$RUNS" ]; do
    r=$((r + 1))
    # Which goes first alternates: a run right after another differs.
    for phase in $([ $((r % 2)) = 1 ] && echo "off on" || echo "on off"); do
      sync
      if [ "$phase" = off ]; then
        set -- $(run_service select); OFF_ALL="$OFF_ALL $1"; OFF_CPU="$OFF_CPU $3"
        continue
      fi
      # The scraper starts first and keeps trying until the endpoint is up.
      python3 "$SRC/bench/scrape.py" "http://127.0.0.1:$MPORT/metrics" 0.1 >"$TMP/scrapes" &
      SCRAPER=$!
      set -- $(run_service metrics); ON_ALL="$ON_ALL $1"; ON_CPU="$ON_CPU $3"
      kill -TERM "$SCRAPER"; wait "$SCRAPER" || true
      SCRAPES="$SCRAPES $(tr ' ' '/' <"$TMP/scrapes")"
    done
  done
fi
printf 'object: %d rows, %.1f MB; Records payloads %.1f MB; target file %.1f MB (%d groups), equal in both modes\n' \
  "$ROWS" "$(echo "$OBJECT_BYTES / 1000000" | bc -l)" "$records_mb" "$output_mb" "$((ROWS * 2))"
printf '(a) select: yes to "Targets created": best %.3f s, median %.3f s; peak RSS %.1f MiB (goal <= 300 MB)\n' \
  "$S" "$(median $S_ALL)" "$SRSS"
printf '(a) select: no  to "Targets created": best %.3f s, median %.3f s; peak RSS %.1f MiB (goal <= 300 MB)\n' \
  "$G" "$(median $G_ALL)" "$GRSS"
printf '(b) floor, JS client fetch+decode+drop and a fresh fill+write: best %.3f s, median %.3f s\n' \
  "$B" "$(median $B_ALL)"
printf 'ratio select: yes / floor = %.2f (best), %.2f (medians); goal <= 2.0\n' "$(echo "$S / $B" | bc -l)" \
  "$(echo "$(median $S_ALL) / $(median $B_ALL)" | bc -l)"
printf 'ratio select: no  / floor = %.2f (best), %.2f (medians); goal <= 2.0\n' "$(echo "$G / $B" | bc -l)" \
  "$(echo "$(median $G_ALL) / $(median $B_ALL)" | bc -l)"
printf 'the fake used %.3f s CPU per select request (median)\n' "$(median $FAKE_ALL)"
if [ "${METRICS:-0}" = 1 ]; then
  printf '(e) metrics.listen set, scraped every 100 ms: median %.3f s (CPU %.3f s); alternating plain runs: median %.3f s (CPU %.3f s); loss %.2f %% wall, %.2f %% CPU (goal < 2); scrapes done/failed per run:%s\n' \
    "$(median $ON_ALL)" "$(median $ON_CPU)" "$(median $OFF_ALL)" "$(median $OFF_CPU)" \
    "$(echo "($(median $ON_ALL) - $(median $OFF_ALL)) * 100 / $(median $OFF_ALL)" | bc -l)" \
    "$(echo "($(median $ON_CPU) - $(median $OFF_CPU)) * 100 / $(median $OFF_CPU)" | bc -l)" "$SCRAPES"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
