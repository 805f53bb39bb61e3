#!/usr/bin/env bash
# Runs every fuzz target built in build-fuzz over its corpus in fuzz/corpus/<target>.
#   fuzz/run.sh ci     a fixed effort: the same seed and number of runs each time, with no
#                      reloading of the corpus and (where the system lets it) no address
#                      randomisation, which feeds the comparison tables, so that a run is
#                      reproducible; new inputs go to a scratch folder, never the corpus
#   fuzz/run.sh long   FUZZ_SECONDS (default 600) a target, keeping new inputs in the scratch
#                      folder build-fuzz/found/<target> for a look afterwards
# A crash leaves its input in build-fuzz/crashes/<target>; keep it in the corpus once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-ci}
build=build-fuzz
runs=${FUZZ_RUNS:-100000}
seconds=${FUZZ_SECONDS:-600}
status=0
fixed_addresses=()
if [[ "$mode" == ci ]] && setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed_addresses=(setarch "$(uname -m)" -R)
fi
for target in "$build"/fuzz_*; do
  [[ -x "$target" && -f "$target" ]] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/${name#fuzz_}"
  found="$build/found/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$corpus" "$found" "$crashes"
  [[ "$mode" == ci ]] && rm -rf "${found:?}"/*
  limits=(-max_len=65536 -timeout=20 -rss_limit_mb=2048 -artifact_prefix="$crashes/"
    -print_final_stats=0)
  if [[ "$mode" == ci ]]; then
    effort=(-seed=1 -runs="$runs" -reload=0)
  else
    effort=(-max_total_time="$seconds")
  fi
  start=$(date +%s)
  if "${fixed_addresses[@]}" "$target" "${limits[@]}" "${effort[@]}" "$found" "$corpus" \
    >"$build/$name.log" 2>&1; then
    echo "fuzz: $name passed ($(($(date +%s) - start)) s)"
  else
    echo "fuzz: $name FAILED; see $build/$name.log and $crashes"
    tail -n 40 "$build/$name.log"
    status=1
  fi
done
exit $status
