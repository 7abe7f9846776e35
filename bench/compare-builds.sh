#!/usr/bin/env bash
# Compares the engine and component figures of two release builds in one run:
#   bench/compare-builds.sh BASE_BUILD NEW_BUILD [ROUNDS]
# (each a build folder with bench/bench_engine and bench/bench_component built; bench/bench_module_host
# is measured where both have it). The two builds
# take turns, ROUNDS times (3 by default), so both see the same machine load; each figure is the
# best of its rounds, and the last column is new/base (below 1: the new build is faster).
set -euo pipefail
base=${1:?usage: bench/compare-builds.sh BASE_BUILD NEW_BUILD [ROUNDS]}
new=${2:?usage: bench/compare-builds.sh BASE_BUILD NEW_BUILD [ROUNDS]}
rounds=${3:-3}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One round of one build: "<figure>\t<value>" lines (times, smaller is better).
measure() {
  local dir=$1/bench
  # The kernels' table (ours best of 5 per tier), instantiation, and the large module's load and
  # load to first answer (ours, not Node's lines).
  "$dir/bench_engine" | awk '
    match($0, /[0-9.]+ +[0-9.]+ +[0-9.]+ +[0-9.]+ +\|/) {
      split(substr($0, RSTART, RLENGTH), t, " ")
      label = substr($0, 1, RSTART - 1); sub(/ +$/, "", label)
      printf "engine %s, native tier (s)\t%s\n", label, t[1]; printf "engine %s, interpreter (s)\t%s\n", label, t[2]
    }
    /^instantiate/ { printf "engine instantiate, new store (us)\t%s\n", $6; printf "engine instantiate, existing store (us)\t%s\n", $12 }
    /^new store/ { printf "engine store + instantiate + call (us)\t%s\n", $(NF - 1) }
    /^load to first answer/ { for (i = 1; i <= NF; ++i) if ($i == "s,") { printf "engine large module load to first answer, native tier (s)\t%s\n", $(i - 1); break } }
    /^load / && !/^load (against|to) / { for (i = 1; i <= NF; ++i) if ($i == "s,") { printf "engine large module load, native tier (s)\t%s\n", $(i - 1); break } }'
  for c in minimal hello; do
    "$dir/bench_component" --profile "$c" --seconds 3 | awk -v c="$c" '
      /^instantiate/ { printf "component %s instantiate (us)\t%s\n", c, $2
        for (i = 3; i < NF; ++i) if ($i == "request") { printf "component %s instantiate + request (us)\t%s\n", c, $(i + 1); break } }'
  done
  if [[ -x $dir/bench_module_host ]]; then
    "$dir/bench_module_host" |
      sed -n -E 's/^(bare engine instantiate \+ run|module host instantiate \+ run) *([0-9.]+) us.*/module host: \1 (us)\t\2/p'
  fi
}

for ((r = 1; r <= rounds; ++r)); do
  for which in base new; do
    dir=$base
    [[ $which == new ]] && dir=$new
    measure "$dir" >> "$out/$which"
  done
  echo "round $r of $rounds done" >&2
done

best() { awk -F'\t' '{ if (!($1 in m) || $2 + 0 < m[$1]) m[$1] = $2 + 0 } END { for (k in m) printf "%s\t%s\n", k, m[k] }' "$1" | sort; }
best "$out/base" > "$out/base.best"
best "$out/new" > "$out/new.best"
printf '%-48s %12s %12s %9s\n' "figure (best of $rounds)" "base" "new" "new/base"
join -t $'\t' "$out/base.best" "$out/new.best" |
  awk -F'\t' '{ printf "%-48s %12.4f %12.4f %9.3f\n", $1, $2, $3, ($2 > 0 ? $3 / $2 : 0) }'
