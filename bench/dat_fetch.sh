#!/usr/bin/env bash
# Bulk DAT fetch against a plain read of the same file, both warm, median of three runs.
#   bench/dat_fetch.sh [BUILD_DIR] [DAT]
# DAT is generated on first use (about 700 MB on disk) and kept for later runs; delete it
# when done.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
dat=${2:-${TMPDIR:-/tmp}/kestrand-bench/dat_fetch.dat}
bin=$build/bench/dat_fetch
[[ -x $bin ]] || { echo "build $bin first (ninja -C $build dat_fetch)" >&2; exit 1; }
mkdir -p "$(dirname "$dat")"
"$bin" --generate-only "$dat"
cat "$dat" > /dev/null  # warm the page cache

# Prints "wall_seconds cpu_seconds max_rss_kb" of one run of the command.
measure() {
  local out
  out=$( { /usr/bin/time -v "$@" > /dev/null; } 2>&1 )
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i] }
    /User time/ { u = $2 } /System time/ { s = $2 } /Maximum resident/ { r = $2 }
    END { printf "%.2f %.2f %d\n", w, u + s, r }' <<< "$out"
}

median3() { sort -n | sed -n 2p; }

row() {
  local name=$1; shift
  local runs=() i
  for i in 1 2 3; do runs+=("$(measure "$@")"); done
  local wall cpu rss
  wall=$(printf '%s\n' "${runs[@]}" | awk '{print $1}' | median3)
  cpu=$(printf '%s\n' "${runs[@]}" | awk '{print $2}' | median3)
  rss=$(printf '%s\n' "${runs[@]}" | awk '{print $3}' | median3)
  printf '| %-34s | %8s | %8s | %10.0f |\n' "$name" "$wall" "$cpu" "$((rss / 1024))"
}

echo "DAT: $dat ($(($(stat -c %s "$dat") / 1000000)) MB)"
printf '| %-34s | %8s | %8s | %10s |\n' "run (median of 3)" "wall s" "cpu s" "peak MB"
printf '|%s|%s|%s|%s|\n' "------------------------------------" "----------" "----------" "------------"
row "cat DAT > /dev/null" cat "$dat"
row "dat_fetch (open + fetch all)" "$bin" "$dat"
row "dat_fetch --keep (files held)" "$bin" --keep "$dat"
echo
echo "one run's own figures:"
"$bin" "$dat"
"$bin" --keep "$dat"
