#!/usr/bin/env bash
# Runs bench_docdb (release build) and the reference engine's figures on the same data, in
# several rounds, and prints per figure the median over the rounds next to the reference's
# median with the ratio (ours / theirs).
#
# Why rounds: the machine is shared and the disk's sync latency drifts by a factor of three
# within minutes, so one sample of each engine taken a minute apart compares two different
# machines. Each round runs both engines back to back (ours, then the reference on memory and on
# RocksDB, each from freshly loaded identical data), and the medians over the rounds discard the
# rounds that a burst of outside load spoiled.
#
# Usage: bench/docdb/run.sh [build folder, default build/release] [rounds, default 5]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
rounds="${2:-5}"
tmp="$(mktemp -d)"
etcd_pid=
cleanup() {
  if [[ -n $etcd_pid ]]; then kill "$etcd_pid" 2>/dev/null || true; wait "$etcd_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
# One etcd member on loopback for the etcd figures (a transaction of the bench's load holds 200
# keys); stopped by its process id.
source "$root/bench/common/etcd.sh"
etcd_port=
if start_etcd "$tmp"; then
  etcd_port=$ETCD_PORT
  etcd_pid=$ETCD_PID
else
  etcd_pid=${ETCD_PID:-}
  echo "etcd is not installed (scripts/setup installs it) or does not answer: no etcd figures" >&2
fi
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds" >&2
  # (the console reporter colours its lines whatever the flags say: strip the escapes)
  # Each round's etcd figures run on a fresh root (freshly loaded data).
  DOCDB_BENCH_ETCD=${etcd_port:+"etcd://127.0.0.1:$etcd_port/bench-$round"} \
    "$build/bench/docdb/bench_docdb" --benchmark_min_time=0.5 | sed 's/\x1b\[[0-9;]*m//g' > "$tmp/ours-$round.txt"
  # "result BM_<name>[/<backend>]/real_time/threads:<n> <ops>" -> "ours <backend or raw> <name> <n> <ops>"
  grep '^result ' "$tmp/ours-$round.txt" |
    sed -E -e 's#^result BM_([A-Za-z0-9]+)/real_time/threads:([0-9]+) #ours raw \1 \2 #' \
      -e 's#^result BM_([A-Za-z0-9]+)/([a-z]+)/real_time/threads:([0-9]+) #ours \2 \1 \3 #' >> "$tmp/all.txt"
  # "cost BM_PointSelectVsGet/<how>/iterations:1/real_time/threads:<n> <cost>" -> "cost <how> <n> <cost>"
  grep '^cost BM_PointSelectVsGet' "$tmp/ours-$round.txt" |
    sed -E 's#^cost BM_PointSelectVsGet/([a-z]+)/iterations:1/real_time/threads:([0-9]+) #cost \1 \2 #' >> "$tmp/all.txt"
  # the writers' figures measured in the same rounds: "createput <put / create>", "scale <16 / 1>"
  grep '^cost BM_CreateVsPutSynced' "$tmp/ours-$round.txt" | sed -E 's#^cost [^ ]+ #createput #' >> "$tmp/all.txt"
  grep '^scale ' "$tmp/ours-$round.txt" | sed -E 's#^scale [^ ]+ #scale #' >> "$tmp/all.txt"
  for backend in memory rocksdb; do
    address="mem://"
    if [[ $backend == rocksdb ]]; then
      rm -rf "$tmp/peer-db"
      address="rocksdb://$tmp/peer-db"
    fi
    node "$root/bench/docdb/peer_bench.mjs" "$root/tests/tools" "$address" 1 | sed "s/^/peer $backend /" >> "$tmp/all.txt"
  done
done

# median of the ops/s of one figure over the rounds
median() {
  awk -v who="$1" -v be="$2" -v name="$3" -v n="$4" '$1 == who && $2 == be && $3 == name && $4 == n { print $5 }' "$tmp/all.txt" |
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo
echo "medians over $rounds rounds (ops/s)"
echo
echo "against the physical limit (cost = raw ops/s / engine ops/s; a point select's limit is a Get, a create's a synced Put)"
# the better of the two synced puts: plain RocksDB (its defaults) and one put per transaction
# through the storage seam (the engine's log handling)
best_put() {
  local raw seam
  raw=$(median ours raw RawRocksPutSynced "$1")
  seam=$(median ours raw StorePutSynced "$1")
  awk -v a="$raw" -v b="$seam" 'BEGIN { print (a > b ? a : b) }'
}
for n in 1 16; do
  get=$(median ours raw RawRocksGet "$n")
  put=$(best_put "$n")
  printf "  raw, %2s threads: RocksDB Get %10s  synced Put: RocksDB %8s, through the seam %8s\n" "$n" "$get" \
    "$(median ours raw RawRocksPutSynced "$n")" "$(median ours raw StorePutSynced "$n")"
  for name in PointSelectApi PointSelectQuery IndexedSelect CreateThreeIndexes Traversal3; do
    for backend in memory rocksdb; do
      ours=$(median ours "$backend" "$name" "$n")
      base=$get
      [[ $name == CreateThreeIndexes ]] && base=$put
      printf "  %-20s %-8s %2s threads: %10s ops/s  cost %6sx\n" "$name" "$backend" "$n" "$ours" "$(ratio "$base" "$ours")"
    done
  done
done
echo
echo "writers on one store"
one=$(median ours memory CreateThreeIndexes 1)
sixteen=$(median ours memory CreateThreeIndexes 16)
echo "  creates in memory: 16 threads $sixteen / 1 thread $one = $(ratio "$sixteen" "$one")x (separate runs)"
put16=$(best_put 16)
rocks16=$(median ours rocksdb CreateThreeIndexes 16)
echo "  creates on rocksdb, 16 threads: $rocks16 / synced put $put16 = $(ratio "$rocks16" "$put16") of the ceiling (separate runs)"
# the medians over the rounds of each run's median over its own same-machine rounds
med_of() { awk -v w="$1" '$1 == w { print $2 }' "$tmp/all.txt" | sort -n |
  awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "  creates in memory, 16 threads / 1 thread in the same rounds: $(med_of scale)x (target: at least 4x)"
cp=$(med_of createput)
echo "  creates on rocksdb / synced put in the same rounds, 16 threads: $(awk -v c="$cp" 'BEGIN { if (c > 0) printf "%.2f", 1 / c; else print "n/a" }') of the ceiling (target: at least 0.8)"
if [[ -n $etcd_port ]]; then
  echo
  echo "etcd, 16 in flight, against the raw etcd calls each operation needs (cost = raw / engine; target: at most 1.5x)"
  for pair in "EtcdPointSelect EtcdRawRange" "EtcdIndexedSelect EtcdRawIndexRange" "EtcdCreateThreeIndexes EtcdRawTxn"; do
    read -r name raw <<< "$pair"
    ours=$(median ours raw "$name" 16)
    base=$(median ours raw "$raw" 16)
    printf "  %-24s %8s ops/s  %-18s %8s ops/s  cost %sx\n" "$name" "$ours" "$raw" "$base" "$(ratio "$base" "$ours")"
  done
fi
echo
echo "point select on rocksdb against a raw Get in the same rounds (median over rounds of each run's median ratio)"
for how in query api; do
  for n in 1 16; do
    c=$(awk -v how="$how" -v n="$n" '$1 == "cost" && $2 == how && $3 == n { print $4 }' "$tmp/all.txt" |
      sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "n/a"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    printf "  %-6s %2s threads: cost %sx\n" "$how" "$n" "$c"
  done
done
echo
echo "against the reference engine (ratio = ours / reference; target at 16 in flight: at least 10x)"
for name in PointSelectQuery IndexedSelect CreateThreeIndexes Traversal3; do
  for backend in memory rocksdb; do
    for n in 1 16; do
      ours=$(median ours "$backend" "$name" "$n")
      theirs=$(median peer "$backend" "$name" "$n")
      printf "  %-20s %-8s %2s in flight: ours %10s  reference %8s  ratio %6sx\n" "$name" "$backend" "$n" "$ours" "$theirs" "$(ratio "$ours" "$theirs")"
    done
  done
done
# What one sync per commit allows: the better synced Put from 16 threads against the reference's
# create with 16 in flight. An engine that syncs every commit cannot beat the raw Put.
put16=$(best_put 16)
peer16=$(median peer rocksdb CreateThreeIndexes 16)
echo
echo "  ceiling for creates on rocksdb at 16 in flight: raw synced Put $put16 / reference $peer16 = $(ratio "$put16" "$peer16")x"
