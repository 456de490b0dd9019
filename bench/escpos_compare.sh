#!/usr/bin/env bash
# Renders the receipt of bench/escpos_receipt.json with our renderer (Google
# Benchmark, release build) and with the npm package esc-pos-encoder@3.0.0
# under Node, in one run, and prints both figures side by side.
# Usage: bench/escpos_compare.sh [seconds for the Node run, default 3]
# The npm package goes into a temporary folder that is removed afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HALVI_BENCH_BUILD:-$root/build-bench}
seconds=${1:-3}

echo "building escpos_bench (release) in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DHALVI_BUILD_SHELL=OFF -DHALVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j4 --target escpos_bench >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "installing esc-pos-encoder@3.0.0 into $tmp" >&2
(cd "$tmp" && npm init -y >/dev/null && npm install --silent --no-audit --no-fund esc-pos-encoder@3.0.0 >/dev/null)

echo "running both" >&2
"$build/bench/escpos_bench" --benchmark_format=json --benchmark_min_time=1 >"$tmp/ours.json" 2>/dev/null
node "$root/bench/escpos_compare.mjs" "$tmp" "$root/bench/escpos_receipt.json" "$seconds" >"$tmp/theirs.json"

node - "$tmp/ours.json" "$tmp/theirs.json" <<'EOF'
const fs = require('fs');
const ours = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const theirs = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const bench = (name) => {
  const b = ours.benchmarks.find((x) => x.name === name);
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit];
  return { ns: b.real_time * scale, bps: b.bytes_per_second, bytes: b.output_bytes };
};
const render = bench('BM_RenderReceipt');
const parsed = bench('BM_ParseAndRenderReceipt');
const row = (label, ns, bps) =>
  console.log(label.padEnd(40) + ((ns / 1e3).toFixed(2) + ' us').padStart(14) + ((bps / 1e6).toFixed(2) + ' MB/s').padStart(16));
console.log('receipt: 200 commands; output ' + render.bytes + ' bytes (halvi), ' + theirs.output_bytes + ' bytes (esc-pos-encoder)');
console.log(''.padEnd(40) + 'per receipt'.padStart(14) + 'output rate'.padStart(16));
row('halvi render (parsed list)', render.ns, render.bps);
row('halvi parse + render (JSON text)', parsed.ns, parsed.bps);
row('esc-pos-encoder 3.0.0, Node ' + process.version, theirs.ns_per_receipt, theirs.bytes_per_second);
console.log('ratio, render:         ' + (theirs.ns_per_receipt / render.ns).toFixed(0) + 'x faster');
console.log('ratio, parse + render: ' + (theirs.ns_per_receipt / parsed.ns).toFixed(0) + 'x faster');
EOF
