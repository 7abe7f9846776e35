#!/usr/bin/env bash
# Runs bench_docdb (release build) and the reference engine's figures on the same data, and prints
# each engine figure next to the reference's with the ratio (ours / theirs).
# Usage: bench/docdb/run.sh [build folder, default build/release]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
"$build/bench/docdb/bench_docdb" --benchmark_min_time=0.5 | tee "$tmp/ours.txt"
for backend in memory rocksdb; do
  address="mem://"
  [[ $backend == rocksdb ]] && address="rocksdb://$tmp/peer-db"
  node "$root/bench/docdb/peer_bench.mjs" "$root/tests/tools" "$address" 1 | sed "s/^/$backend /" >> "$tmp/peer.txt"
done
echo
echo "against the reference engine (ops/s; ratio = ours / reference)"
while read -r backend name inflight theirs; do
  threads=$inflight
  ours=$(grep -E "^  BM_${name}/${backend}/real_time/threads:${threads} " "$tmp/ours.txt" | awk '{print $2}' || true)
  [[ -z "$ours" ]] && continue
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "n/a" }')
  printf "  %-20s %-8s %2s in flight: ours %10s  reference %8s  ratio %6sx\n" "$name" "$backend" "$inflight" "$ours" "$theirs" "$ratio"
done < "$tmp/peer.txt"
