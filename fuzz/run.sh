#!/usr/bin/env bash
# Runs fuzz targets of a KSTX_FUZZ build, each for SECONDS, two at a time, and prints per target
# its executions per second and its final coverage. Exits non-zero when a target found a crash
# or a broken invariant (or could not run), after printing where the input that shows it is.
#
# Usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]     (default: every target of fuzz/corpus)
#
# Each target starts from a copy of its seed corpus (fuzz/corpus/<target>) in a temporary
# directory, which is removed at the end: the repository's corpus is never written. With
# KSTX_FUZZ_CORPUS set, the corpus grows in $KSTX_FUZZ_CORPUS/<target> instead and is kept
# (bench/fuzz.sh). Findings go to BUILD_DIR/fuzz-findings/<target>/.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "Usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in "$here"/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target; its log and exit status go to $work/<target>.log and .status.
run_target() {
    local target=$1
    local binary=$build/fuzz/${target}_fuzz
    local findings=$build/fuzz-findings/$target
    local corpus=$work/corpus/$target
    local seeds=()
    mkdir -p "$findings" "$work/cwd/$target"
    if [ -n "${KSTX_FUZZ_CORPUS:-}" ]; then
        corpus=$KSTX_FUZZ_CORPUS/$target
        mkdir -p "$corpus"
        [ -d "$here/corpus/$target" ] && seeds=("$here/corpus/$target")
    else
        mkdir -p "$corpus"
        [ -d "$here/corpus/$target" ] && cp -r "$here/corpus/$target/." "$corpus/"
    fi
    local status=0
    if [ ! -x "$binary" ]; then
        echo "no fuzz target $binary" >"$work/$target.log"
        status=127
    else
        # From a directory of its own: nothing a target writes lands in the caller's.
        (cd "$work/cwd/$target" &&
            nice -n 10 "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
                -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${seeds[@]}") \
            >"$work/$target.log" 2>&1 || status=$?
    fi
    echo "$status" >"$work/$target.status"
}

running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge 2 ]; then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$target" &
    running=$((running + 1))
done
wait

failed=0
printf '%-20s %10s %10s %s\n' target exec/s cov: result
for target in "${targets[@]}"; do
    log=$work/$target.log
    status=$(cat "$work/$target.status")
    execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$({ grep -o 'cov: [0-9]*' "$log" || true; } | tail -n 1 | cut -d' ' -f2)
    if [ "$status" -eq 0 ]; then
        result=ok
    else
        result="FAILED (status $status)"
        failed=1
    fi
    printf '%-20s %10s %10s %s\n' "$target" "${execs:--}" "${cov:--}" "$result"
done
for target in "${targets[@]}"; do
    [ "$(cat "$work/$target.status")" -eq 0 ] && continue
    echo
    echo "=== $target"
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written|no fuzz target' "$work/$target.log" |
        head -n 20 || true
    tail -n 40 "$work/$target.log"
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/$target.log" | tail -n 1)
    if [ -n "$input" ]; then echo "Input that shows it: $input"; fi
done
exit "$failed"
