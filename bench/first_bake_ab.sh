#!/usr/bin/env bash
# First-bake time of two kestrand binaries side by side: a change to the bake against the
# build before it, on the same world, each run into a fresh output.
#
#   bench/first_bake_ab.sh BEFORE AFTER [--scale demo|full] [--runs N] [--settle S]
#
# BEFORE and AFTER are kestrand binaries (release builds). The rounds interleave them
# (A B, then B A, ...) so that a busy moment of a shared machine hits both alike; each run
# reads its input warm from the page cache and writes into a fresh output, and no timed
# run starts within --settle seconds of the removal of an earlier output (ext4 passes over
# recently freed inodes when it allocates; see bench/run). Prints every run (label, wall
# s, user + sys s, peak MiB) and the medians of each column. The world is generated once with the worldgen next to AFTER's build and cached
# under worlds/.
set -euo pipefail
cd "$(dirname "$0")/.."

(($# >= 2)) || { echo "usage: bench/first_bake_ab.sh BEFORE AFTER [--scale demo|full] [--runs N] [--settle S]" >&2; exit 2; }
before=$(realpath "$1")
after=$(realpath "$2")
shift 2
scale=demo
runs=10
settle=0
while (($#)); do
  case "$1" in
    --scale) scale=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

worldgen=$(dirname "$after")/../../tools/worldgen/worldgen
world=worlds/$scale
"$worldgen" --scale "$scale" --seed 1 --out "$world" --reuse | sed 's/^/bench: /'
scratch=worlds/ab-scratch
rm -rf "$scratch"
mkdir -p "$scratch"
last_removal=$(date +%s)

run_one() {  # label binary
  rm -rf "$scratch/out"
  last_removal=$(date +%s)
  cat "$world"/*.dat >/dev/null
  local wait=$((last_removal + settle - $(date +%s)))
  ((wait <= 0)) || sleep "$wait"
  /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" "$2" \
    --eor-portal "$world/client_portal.dat" --eor-cell "$world/client_cell_1.dat" \
    --eor-local "$world/client_local_English.dat" --output "$scratch/out" >/dev/null
  read -r wall user sys rss <"$scratch/time"
  echo "$1 $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $((rss / 1024))" | tee -a "$scratch/runs"
}

echo "bench: $runs rounds, $scale world, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    run_one before "$before"
    run_one after "$after"
  else
    run_one after "$after"
    run_one before "$before"
  fi
done
echo "bench: load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for who in before after; do
  wall=$(awk -v who="$who" '$1 == who { print $2 }' "$scratch/runs" | median)
  cpu=$(awk -v who="$who" '$1 == who { print $3 }' "$scratch/runs" | median)
  peak=$(awk -v who="$who" '$1 == who { print $4 }' "$scratch/runs" | median)
  echo "bench: $who median wall $wall s, median user + sys $cpu s, median peak $peak MiB, of $runs runs"
done
rm -rf "$scratch/out"
