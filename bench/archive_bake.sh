#!/usr/bin/env bash
# The same resources baked from three DAT files and from one RPK archive, side by side in one
# run, each with its load step, and the floor of loading the archive (plain reads of the
# whole file plus zstd decoding of every compressed payload, bench/archive_bake.cpp floor).
#
#   bench/archive_bake.sh [--build DIR] [--runs N] [--resources N] [--settle S]
#
# The inputs are generated once (bench/archive_bake.cpp prepare) under worlds/archive-N/;
# bundle.rpk is written by RpkStreamWriter from the DATs' contents in key order. Each run
# reads its input warm from the page cache and bakes (v2) into a fresh output; the rounds
# alternate which contender goes first. The load step is the bake's own
# "bake step load: S s" debug line (KESTRAND_LOG=debug). Prints every run and the medians.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-release
runs=5
resources=60000
settle=0
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --resources) resources=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    *) echo "usage: bench/archive_bake.sh [--build DIR] [--runs N] [--resources N] [--settle S]" >&2; exit 2 ;;
  esac
done

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRAND_TESTS=OFF -DKESTRAND_BENCH=ON \
    -DKESTRAND_WERROR=OFF >/dev/null
fi
cmake --build "$build" --target kestrand archive_bake >/dev/null
kestrand=$build/apps/tarnwick-tools/kestrand
tool=$build/bench/archive_bake

dir=worlds/archive-$resources
"$tool" prepare "$dir" --resources "$resources"
scratch=worlds/archive-scratch
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

echo "machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p' | head -n1)," \
  "$(free -g | awk '/^Mem:/ { print $2 }') GiB RAM, kernel $(uname -r)," \
  "disk $(df -T worlds | awk 'NR == 2 { print $2 }'); load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "input: $resources resources; DATs $(du -cm "$dir"/*.dat | tail -n1 | cut -f1) MiB," \
  "archive $(du -m "$dir/bundle.rpk" | cut -f1) MiB"

# run LABEL ARGS...: one bake into a fresh output; appends "label wall cpu peak_mib load_s".
run() {
  local label=$1
  shift
  rm -rf "$scratch/out"
  sleep "$settle"
  cat "$dir"/*.dat "$dir/bundle.rpk" >/dev/null
  KESTRAND_LOG=debug /usr/bin/time -f '%e %U %S %M' -o "$scratch/time" "$kestrand" "$@" --output "$scratch/out" \
    >/dev/null 2>"$scratch/log" || { cat "$scratch/log" >&2; exit 1; }
  local wall user sys rss load
  read -r wall user sys rss <"$scratch/time"
  load=$(sed -n 's/.*bake step load: \([0-9.]*\) s.*/\1/p' "$scratch/log" | head -n1)
  echo "$label $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $((rss / 1024)) ${load:--}" |
    tee -a "$scratch/runs"
}
floor() {
  cat "$dir/bundle.rpk" >/dev/null
  "$tool" floor "$dir/bundle.rpk" | tee -a "$scratch/floor"
}

dats=(--eor-portal "$dir/client_portal.dat" --eor-cell "$dir/client_cell_1.dat" --eor-local "$dir/client_local_English.dat")
echo "label wall_s cpu_s peak_MiB load_s"
for ((i = 0; i < runs; i++)); do
  if ((i % 2 == 0)); then
    run dat "${dats[@]}"
    run archive --input "$dir/bundle.rpk"
  else
    run archive --input "$dir/bundle.rpk"
    run dat "${dats[@]}"
  fi
  floor
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v who="$1" -v c="$2" '$1 == who { print $c }' "$scratch/runs" | median; }
floor_s=$(awk '{ print $2 }' "$scratch/floor" | median)
for who in dat archive; do
  echo "median $who: wall $(col "$who" 2) s, user + sys $(col "$who" 3) s, peak $(col "$who" 4) MiB, load step $(col "$who" 5) s"
done
echo "median floor (read + zstd of the archive): $floor_s s"
awk -v a="$(col archive 2)" -v d="$(col dat 2)" -v l="$(col archive 5)" -v f="$floor_s" 'BEGIN {
  printf "archive bake / DAT bake: %.2fx (aim: at most 1.25x)\n", a / d
  printf "archive load step / floor: %.2fx (aim: at most 2x)\n", l / f }'
