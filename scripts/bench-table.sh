#!/usr/bin/env bash
# bench-table.sh [BUILD_DIR] [--window]: runs the cost benchmarks once (each
# figure the median of 3 repetitions) and prints one Markdown table of them
# at 100, 1,000, 10,000 and 100,000 where the input allows, with the goals.
# --window adds exec to first paint from scripts/bench-window.sh (five
# starts under a virtual display). The connect rows need root; without it
# they say so.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
window=0
for a in "$@"; do
  case $a in
    --window) window=1 ;;
    *) build=$a ;;
  esac
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {  # program filter
  local prog=$build/bench/$1
  if [ ! -x "$prog" ]; then
    echo "bench-table: $prog is not built" >&2
    exit 1
  fi
  "$prog" --benchmark_filter="$2" --benchmark_min_time=0.1 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_format=json --benchmark_out="$out/$1.json" \
    --benchmark_out_format=json >/dev/null
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run redact_bench 'BM_RedactLine200/'
run subscription_bench 'BM_Decode'
run config_bench 'BM_ConfigAndNodeFile/'
run connect_bench 'BM_ConnectLatency/'
run supervision_bench 'BM_FinderRound/'
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

paint="not measured (--window)"
if [ "$window" = 1 ]; then
  line=$(TOVAN_BENCH_PAINT_ONLY=1 bash scripts/bench-window.sh "$build" 2>/dev/null | grep -m1 '^exec to' || true)
  paint=${line:-"the window bench gave no figure"}
fi

python3 - "$out" "$paint" "$load_before" "$load_after" client/dist <<'EOF'
import json, os, re, sys
out, paint, load_before, load_after, dist = sys.argv[1:6]

def medians(prog):
    """name -> median entry of one program's run."""
    path = os.path.join(out, prog + ".json")
    with open(path) as f:
        doc = json.load(f)
    return {b["run_name"]: b for b in doc["benchmarks"] if b.get("aggregate_name") == "median"}

def fmt_time(b):
    if b is None:
        return "-"
    if b.get("error_occurred"):
        return "(" + b.get("error_message", "error") + ")"
    ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.0f} ns"

def sizes(prog, pattern, ns, fmt=fmt_time):
    m = medians(prog)
    cells = []
    for n in ns:
        b = m.get(pattern.format(n))
        if b is not None:
            cells.append(f"{n:,}: {fmt(b)}")
    return ", ".join(cells) or "-"

def connect(b):
    """Beyond the waits, and of that the app's and the helper's share (the
    rest is the fake core's)."""
    if b is None or b.get("error_occurred"):
        return fmt_time(b)
    return f"{b['ours_ms']:.3g} ms (app + helper {b['app_helper_ms']:.3g} ms)"

def finder(b):
    if b is None or b.get("error_occurred"):
        return fmt_time(b)
    return f"{fmt_time(b)} ({b['views']:.0f} views, {b['entry_reads']:.0f} entry reads)"

def page_bytes():
    if not os.path.isdir(dist):
        return "client/dist not built"
    total = 0
    for root, _, files in os.walk(dist):
        for f in files:
            if f.endswith((".js", ".css")):
                total += os.path.getsize(os.path.join(root, f))
    with open(os.path.join(dist, "index.html")) as f:
        entry = sum(os.path.getsize(os.path.join(dist, p.lstrip("/")))
                    for p in re.findall(r'(?:src|href)="(/?assets/[^"]+\.(?:js|css))"', f.read()))
    return f"{total / 1024:.0f} KB in every script and stylesheet, {entry / 1024:.0f} KB named by index.html"

N = (100, 1000, 10000, 100000)
rows = [
    ("redact a 200-byte log line while the session knows N line names",
     sizes("redact_bench", "BM_RedactLine200/{}", (0,) + N), "≤ 1 µs at every N"),
    ("decode N node links", sizes("subscription_bench", "BM_Decode/{}", N), "≤ 10 ms at 10k"),
    ("decode N node links and build the node file",
     sizes("subscription_bench", "BM_DecodeAndBuildNodeFile/{}", N), "≤ 14 ms at 10k"),
    ("configuration + node file, N nodes", sizes("config_bench", "BM_ConfigAndNodeFile/{}", N), "≤ 4 ms at 10k"),
    ("connect with N lines from a fetch, beyond the flow's own waits",
     sizes("connect_bench", "BM_ConnectLatency/start:0/lines:{}/iterations:3/manual_time", N, connect),
     "≤ 50 ms for app and helper together at 10k"),
    ("connect with N lines from the cache, beyond the flow's own waits",
     sizes("connect_bench", "BM_ConnectLatency/start:1/lines:{}/iterations:3/manual_time", (100, 200, 1000, 10000), connect),
     "≤ 20 ms at 200"),
    ("finder round over N lines, with the view pushes the program wires",
     sizes("supervision_bench", "BM_FinderRound/{}", N, finder), "≤ 80 ms at 10k, no file read under the state lock"),
    ("page script + stylesheet the window loads", page_bytes(), "≤ 100 KB"),
    ("exec → first paint of the window", paint, "≤ 500 ms on a quiet machine"),
]
print(f"Load average {load_before} before the benchmarks, {load_after} after.\n")
print("| measure | figures (N: median of 3) | goal |")
print("|---|---|---|")
for measure, figures, goal in rows:
    print(f"| {measure} | {figures} | {goal} |")
EOF
