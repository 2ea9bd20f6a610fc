#!/usr/bin/env bash
# Publishing the demo world to S3, against s3cmd sync of the same folder, side by side on
# one local gateway (deploy/s3/gateway: a single-node Ceph RADOS Gateway on 127.0.0.1).
#
#   publish        kestrand-tree publish DIR s3://BUCKET --jobs 16 (shards, links as redirect
#                  objects, catalogs, boot.rpk, manifest.json last)
#   publish-nolinks the same with --links skip: the same objects s3cmd sends
#   s3cmd          s3cmd sync DIR/ s3://BUCKET/ (Debian's s3cmd; it skips the links)
#
# Each contender publishes the demo world into a fresh bucket, then the same world baked
# again after `worldgen --edits 1000` into the same bucket (the patch). Requests are counted
# from the gateway's own access log, per bucket; bytes sent are what each tool reports; store
# cpu is the CPU time the gateway, OSD and monitor spent during the first publish (the
# store's own work is the ceiling on two cores).
# Rounds interleave the contenders so a busy moment of the machine hits all of them.
#
#   bench/s3_publish.sh BUILD_DIR [ROUNDS]     (default 2 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: bench/s3_publish.sh BUILD_DIR [ROUNDS]}
rounds=${2:-2}
tree_bin=$build/apps/tarnwick-tools/kestrand-tree
kestrand=$build/apps/tarnwick-tools/kestrand
worldgen=$build/tools/worldgen/worldgen
for b in "$tree_bin" "$kestrand" "$worldgen"; do [[ -x $b ]] || { echo "missing $b" >&2; exit 1; }; done
command -v s3cmd >/dev/null || { echo "s3cmd is not installed (scripts/bootstrap)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrand-s3-bench-XXXXXX")
gw=$work/gateway
cleanup() { deploy/s3/gateway stop "$gw" >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
deploy/s3/gateway start "$gw" >/dev/null
set -a
. "$gw/s3.env"
set +a
log=$gw/log/client.rgw.log

bake() {  # bake NAME EDITS
  "$worldgen" --scale demo --seed 1 --edits "$2" --out "$work/world-$1" >/dev/null
  "$kestrand" --eor-portal "$work/world-$1/client_portal.dat" --eor-cell "$work/world-$1/client_cell_1.dat" \
    --eor-local "$work/world-$1/client_local_English.dat" --output "$work/$1" >/dev/null
}
bake old 0
bake new 1000

# s3cmd reads its keys from a private configuration file.
cfg=$work/s3cmd.cfg
host=${AWS_ENDPOINT_URL#http://}
(umask 077; cat >"$cfg" <<CFG
[default]
access_key = $AWS_ACCESS_KEY_ID
secret_key = $AWS_SECRET_ACCESS_KEY
host_base = $host
host_bucket = $host
use_https = False
signature_v2 = False
bucket_location = us-east-1
CFG
)

requests() {  # requests BUCKET: access-log lines for the bucket so far
  sleep 1  # the gateway writes its log a moment after answering
  grep -c "\"[A-Z]* /$1[/? ]" "$log" || true
}

now() { date +%s.%N; }
# CPU seconds the store's daemons (gateway, OSD, monitor) have used so far.
tck=$(getconf CLK_TCK)
daemon_cpu() {
  local total=0 f pid
  for f in "$gw"/pids/*.pid; do
    pid=$(<"$f")
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "scale=2; $total / $tck" | bc
}
declare -A first_s patch_s first_req patch_req first_bytes patch_bytes first_cpu

run_one() {  # run_one CONTENDER ROUND
  local c=$1 r=$2 bucket="b-$1-$2" t0 t1 out
  bucket=${bucket,,}
  case $c in
    publish|publish-nolinks)
      local extra=()
      [[ $c == publish-nolinks ]] && extra=(--links skip)
      c0=$(daemon_cpu)
      t0=$(now); out=$("$tree_bin" publish "$work/old" "s3://$bucket" --create-bucket --jobs 16 "${extra[@]}"); t1=$(now)
      first_cpu[$c]+="$(echo "$(daemon_cpu) - $c0" | bc) "
      first_s[$c]+="$(echo "$t1 - $t0" | bc) "
      first_bytes[$c]=$(sed -n 's/.*; \([0-9]*\) bytes in.*/\1/p' <<<"$out")
      first_req[$c]=$(requests "$bucket")
      t0=$(now); out=$("$tree_bin" publish "$work/new" "s3://$bucket" --jobs 16 "${extra[@]}"); t1=$(now)
      patch_s[$c]+="$(echo "$t1 - $t0" | bc) "
      patch_bytes[$c]=$(sed -n 's/.*; \([0-9]*\) bytes in.*/\1/p' <<<"$out")
      patch_req[$c]=$(( $(requests "$bucket") - first_req[$c] ))
      ;;
    s3cmd)
      s3cmd -c "$cfg" mb "s3://$bucket" >/dev/null
      c0=$(daemon_cpu)
      t0=$(now); out=$(s3cmd -c "$cfg" sync --no-progress "$work/old/" "s3://$bucket/" 2>&1); t1=$(now)
      first_cpu[$c]+="$(echo "$(daemon_cpu) - $c0" | bc) "
      first_s[$c]+="$(echo "$t1 - $t0" | bc) "
      first_bytes[$c]=$(sed -n 's/^Done\. Uploaded \([0-9]*\) bytes.*/\1/p' <<<"$out")
      first_req[$c]=$(( $(requests "$bucket") - 1 ))  # less the bucket creation
      t0=$(now); out=$(s3cmd -c "$cfg" sync --no-progress "$work/new/" "s3://$bucket/" 2>&1); t1=$(now)
      patch_s[$c]+="$(echo "$t1 - $t0" | bc) "
      patch_bytes[$c]=$(sed -n 's/^Done\. Uploaded \([0-9]*\) bytes.*/\1/p' <<<"$out")
      patch_req[$c]=$(( $(requests "$bucket") - 1 - first_req[$c] ))
      ;;
  esac
}

contenders=(publish publish-nolinks s3cmd)
for ((r = 1; r <= rounds; r++)); do
  for c in "${contenders[@]}"; do
    run_one "$c" "$r"
    echo "round $r $c: first $(awk '{print $NF}' <<<"${first_s[$c]}") s, patch $(awk '{print $NF}' <<<"${patch_s[$c]}") s" >&2
  done
done

median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.2f", m}'; }
echo "demo world: $(find "$work/old" -type f | wc -l) files, $(find "$work/old" -type l | wc -l) links; patch: worldgen --edits 1000"
printf '| %-16s | %8s | %8s | %10s | %11s | %8s | %8s | %10s |\n' contender "first s" requests "bytes sent" \
  "store cpu s" "patch s" requests "bytes sent"
printf '|------------------|----------|----------|------------|-------------|----------|----------|------------|\n'
for c in "${contenders[@]}"; do
  printf '| %-16s | %8s | %8s | %10s | %11s | %8s | %8s | %10s |\n' "$c" "$(median <<<"${first_s[$c]}")" \
    "${first_req[$c]}" "${first_bytes[$c]}" "$(median <<<"${first_cpu[$c]}")" "$(median <<<"${patch_s[$c]}")" \
    "${patch_req[$c]}" "${patch_bytes[$c]}"
done
