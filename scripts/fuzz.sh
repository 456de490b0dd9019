#!/usr/bin/env bash
# Fuzzing with libFuzzer: builds the targets of fuzz/ in build-fuzz/ (clang,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs them.
#
#   scripts/fuzz.sh [SECONDS]
#       every target for SECONDS each (default 20), two targets at a time
#   scripts/fuzz.sh --target NAME [--runs N] [--jobs J] [-- libFuzzer options]
#       one target (url, settings, ...) for N inputs in all (default 10000000),
#       spread over J processes (default 1) that share one corpus
#
# Fails when a target crashes, leaks, runs out of time or memory, or breaks
# one of its properties; the input that did it is kept in
# build-fuzz/artifacts/NAME/ and the output in build-fuzz/logs/NAME.log.
# The corpus a run grows is kept in build-fuzz/corpus/NAME/ for the next run;
# the seeds in fuzz/corpus/NAME/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build-fuzz

seconds=20
target=""
runs=10000000
jobs=1
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    --target) target=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *[!0-9]*|"") echo "fuzz.sh: unknown argument $1" >&2; exit 2 ;;
    *) seconds=$1; shift ;;
  esac
done

# ---- build ------------------------------------------------------------------
# Optimised, with line tables for the reports, and with assertions left on.
cores=$(nproc)
build_jobs=$(( cores < 4 ? cores : 4 ))
cmake -S . -B "$out" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -gline-tables-only" \
  -DHALVI_FUZZ=ON -DHALVI_BUILD_SHELL=OFF -DHALVI_BUILD_TESTS=OFF -DHALVI_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j "$build_jobs"

targets=()
for exe in "$out"/fuzz/*_fuzz; do
  name=$(basename "$exe")
  targets+=("${name%_fuzz}")
done

# ---- seeds and dictionaries -------------------------------------------------
# The URL conformance inputs make good seeds; they are read where they lie.
shared=${HALVI_SHARED_DIR:-$root/../shared}
url_data=$shared/testdata/url/urltestdata.json
if [ -f "$url_data" ] && [ ! -d "$out/seeds/url" ]; then
  mkdir -p "$out/seeds/url"
  python3 - "$url_data" "$out/seeds/url" <<'EOF'
import hashlib, json, os, sys
data, folder = sys.argv[1], sys.argv[2]
for case in json.load(open(data, encoding="utf-8")):
    if isinstance(case, dict) and isinstance(case.get("input"), str):
        raw = case["input"].encode("utf-8", "surrogatepass")
        name = hashlib.sha1(raw).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(raw)
EOF
fi

# Dictionaries: the JSON readers share the JSON tokens.
declare -A dict_parts=([url]="url" [settings]="json settings" [emission]="json" [escpos]="json escpos"
  [print_job]="json escpos print_job" [scrub]="json scrub" [details]="json details")
mkdir -p "$out/dict" "$out/logs"
for t in "${targets[@]}"; do
  parts=${dict_parts[$t]:-$t}
  : >"$out/dict/$t.dict"
  for p in $parts; do
    if [ -f "fuzz/$p.dict" ]; then cat "fuzz/$p.dict" >>"$out/dict/$t.dict"; fi
  done
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs target $1 with the given libFuzzer options, in the current folder.
run_target() {
  local t=$1
  shift
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  local args=(-artifact_prefix="$out/artifacts/$t/" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1)
  if [ -s "$out/dict/$t.dict" ]; then args+=(-dict="$out/dict/$t.dict"); fi
  local dirs=("$out/corpus/$t")
  if [ -d "$root/fuzz/corpus/$t" ]; then dirs+=("$root/fuzz/corpus/$t"); fi
  if [ -d "$out/seeds/$t" ]; then dirs+=("$out/seeds/$t"); fi
  "$out/fuzz/${t}_fuzz" "${args[@]}" "$@" "${dirs[@]}"
}

# The inputs counted in the final statistics of the logs given.
count_inputs() {
  cat "$@" 2>/dev/null | awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }'
}

# ---- one target for a number of inputs ----------------------------------------
if [ -n "$target" ]; then
  if [ ! -x "$out/fuzz/${target}_fuzz" ]; then
    echo "fuzz.sh: no target $target (targets: ${targets[*]})" >&2
    exit 2
  fi
  logdir=$out/logs/$target
  rm -rf "$logdir"
  mkdir -p "$logdir"
  cd "$logdir"
  status=0
  if [ "$jobs" -le 1 ]; then
    run_target "$target" -runs="$runs" "${extra[@]}" 2>&1 | tee "$logdir/fuzz-0.log" || status=1
  else
    # Each process writes fuzz-<n>.log here and picks up what the others add to the corpus.
    run_target "$target" -jobs="$jobs" -workers="$jobs" -runs=$(( (runs + jobs - 1) / jobs )) "${extra[@]}" \
      || status=1
    tail -n 3 "$logdir"/fuzz-*.log
  fi
  echo "$target: $(count_inputs "$logdir"/fuzz-*.log) inputs"
  [ $status -eq 0 ] || echo "$target: FAILED; the input is in $out/artifacts/$target/" >&2
  exit $status
fi

# ---- every target for a time --------------------------------------------------
parallel=$(( cores < 2 ? 1 : 2 ))
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  (
    rc=0
    cd "$out/logs"
    run_target "$t" -max_total_time="$seconds" >"$out/logs/$t.log" 2>&1 || rc=$?
    echo $rc >"$out/logs/$t.rc"
  ) &
done
wait

status=0
for t in "${targets[@]}"; do
  rc=$(cat "$out/logs/$t.rc" 2>/dev/null || echo 1)
  if [ "$rc" = 0 ]; then
    echo "fuzz $t: $(count_inputs "$out/logs/$t.log") inputs, no failure"
  else
    status=1
    echo "fuzz $t: FAILED (exit $rc); the input is in $out/artifacts/$t/" >&2
    tail -n 60 "$out/logs/$t.log" >&2
  fi
done
exit $status
