#!/usr/bin/env bash
# Long fuzzing runs: builds the fuzz build (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) when needed, then runs the targets for SECONDS each, two at a time,
# through fuzz/run.sh. The corpus each target grows is kept outside the repository, in
# ${KSTX_FUZZ_CORPUS:-$HOME/.cache/kstx-fuzz}/<target>, and read again by the next run; the
# seeds of fuzz/corpus are read, never written.
#
# Usage: bench/fuzz.sh [SECONDS] [TARGET...]     (default 600 s, every target)
#        KSTX_FUZZ_BUILD=DIR selects the build directory (default build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
[ $# -gt 0 ] && shift
build=${KSTX_FUZZ_BUILD:-build-fuzz}
export KSTX_FUZZ_CORPUS=${KSTX_FUZZ_CORPUS:-$HOME/.cache/kstx-fuzz}

if [ ! -f "$build/CMakeCache.txt" ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    CXX=clang++ cmake -S . -B "$build" "${generator[@]}" "${launcher[@]}" -DKSTX_BENCH=OFF \
        -DKSTX_FUZZ=ON -DKSTX_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
        "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi
nice -n 10 cmake --build "$build" -j 2 --target fuzz_targets

echo "Corpus: $KSTX_FUZZ_CORPUS/<target>"
exec fuzz/run.sh "$build" "$seconds" "${targets[@]}"
