#!/usr/bin/env bash
# Builds and runs the RPK round-trip benchmark a few times and prints the machine it ran on,
# in the form recorded in bench/RESULTS.md.
#   bench/rpk_roundtrip.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
runs=${2:-3}

cmake -S . -B "$build_dir" -G Ninja >/dev/null
ninja -C "$build_dir" -j2 rpk_roundtrip >/dev/null

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | xargs), $(nproc) cores," \
     "$(free -g | awk '/^Mem:/ {print $2}') GiB RAM, Linux $(uname -r)," \
     "temp dir on $(df -T "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((i = 1; i <= runs; i++)); do
  echo "--- run $i"
  "$build_dir/bench/rpk_roundtrip"
done
