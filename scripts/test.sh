#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs every test once in the build
# that checks it best: the unit tests in a normal build (warnings are errors there) and again
# under AddressSanitizer + UndefinedBehaviorSanitizer, the integration tests (the real kstx
# against a real kstx-sim) under the sanitizers only, and the acquisition chain's threads under
# ThreadSanitizer. Prints each stage's time at the end, also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_report=()
background_pid=""
background_log=""
test_tmp=""
print_stage_times() {
    if [ -n "$background_pid" ]; then
        kill -- "-$background_pid" 2>/dev/null || true
    fi
    rm -rf "$test_tmp" "$background_log"
    [ ${#stage_report[@]} -gt 0 ] || return 0
    echo
    echo "Stage times:"
    printf '  %s\n' "${stage_report[@]}"
}
trap print_stage_times EXIT
stage() {
    local name=$1
    shift
    local start=$SECONDS
    echo
    echo "=== $name"
    "$@"
    stage_report+=("$(printf '%-44s %5d s' "$name" $((SECONDS - start)))")
}

# A stage that mostly waits runs in its own process group beside the next stages, its output held
# in a file until background_stage_end shows it. One at a time. It stays in this session: the
# kernel's autogroups share the processor between sessions first, and only within one does the
# builds' low priority leave it to the tests.
background_name=""
background_start=0
background_stage() {
    background_name=$1
    shift
    background_start=$SECONDS
    background_log=$(mktemp -p "$test_tmp")
    echo
    echo "=== $background_name (in the background)"
    set -m
    # Its own time is written last: waiting for it starts later than its end.
    ("$@" && echo "$((SECONDS - background_start))" >"$background_log.time") \
        >"$background_log" 2>&1 &
    background_pid=$!
    set +m
}
background_stage_end() {
    local status=0
    echo
    echo "=== $background_name (waiting for its end)"
    wait "$background_pid" || status=$?
    background_pid=""
    cat "$background_log"
    [ "$status" -eq 0 ] || return "$status"
    stage_report+=("$(printf '%-44s %5d s (in the background)' "$background_name" \
        "$(cat "$background_log.time")")")
    rm -f "$background_log" "$background_log.time"
}

# Builds beside a background stage run at a low priority, so the programs the background tests
# start get the processor as soon as they need it, as if they ran alone.
build_priority=(nice -n 0)
# Ninja starts a target's files while the libraries below it still link, where make waits.
configure_and_build() {
    local dir=$1
    shift
    local generator=()
    if command -v ninja >/dev/null && [ ! -f "$dir/CMakeCache.txt" ]; then
        generator=(-G Ninja)
    fi
    cmake -S . -B "$dir" "${generator[@]}" -DKSTX_BENCH=OFF "$@" >/dev/null
    "${build_priority[@]}" cmake --build "$dir" -j "$(nproc)"
}

check_format() {
    local files
    files=$(git ls-files '*.cpp' '*.h' 2>/dev/null || find src sim tests bench -name '*.cpp' -o -name '*.h')
    # shellcheck disable=SC2086
    clang-format --dry-run --Werror $files
}

# Every build here precompiles the headers most files include and compiles a target's files in
# batches (unity build: four in ten less processor time); that each file compiles on its own is
# what the default developer build (scripts/demo.sh, plain cmake) shows.
batch_flags=(-DKSTX_PCH=ON -DCMAKE_UNITY_BUILD=ON)
# The sanitizers find faults at -O1 as well as at -O2, and line tables are all their reports
# need: full optimisation and debug information would triple these builds' time. Warnings are
# checked by the normal build.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "${batch_flags[@]}")

# Each test run gets its own temporary directory: runs that overlap must not share the fixed
# names some tests give their scratch files.
test_tmp=$(mktemp -d)

stage "install dependencies" scripts/install-deps.sh
stage "clang-format check" check_format

# The sanitizer build is clang's: it compiles these builds in two thirds of g++'s time, and the
# same build holds the fuzz targets (libFuzzer's coverage in every file). Warnings are the normal
# build's to check. The virtual USB bus tests run kstx with umockdev's library preloaded, ahead
# of the sanitizer runtime: ASan must accept that order.
export ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1
stage "ASan+UBSan build (clang, with fuzz targets)" configure_and_build build-asan \
    -DCMAKE_CXX_COMPILER=clang++ -DKSTX_WERROR=OFF -DKSTX_SANITIZE=address,undefined \
    -DKSTX_FUZZ=ON "${sanitizer_flags[@]}"
# The integration tests mostly wait for the emulator and the USB time-outs: more jobs than cores,
# and the other builds meanwhile, at a lower priority. The accuracy tests (suites named
# *AccuracyTest) compare millions of measured times with the emulator's truth: numbers, not
# memory, are what they check, so they run once, in the optimised build, where the emulator
# makes their hits several times faster.
accuracy_tests='AccuracyTest\.'
background_stage "ASan+UBSan unit and integration tests" \
    env TMPDIR="$(mktemp -d -p "$test_tmp")" ctest --test-dir build-asan --output-on-failure -j 4 \
    -E "$accuracy_tests"
build_priority=(nice -n 19)

# The normal build checks the warnings of an optimised build and runs the unit tests; debug
# information is of no use there and costs a third of its time.
stage "normal build (-Werror)" configure_and_build build -DKSTX_WERROR=ON \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "${batch_flags[@]}"
stage "unit tests" "${build_priority[@]}" env TMPDIR="$(mktemp -d -p "$test_tmp")" \
    ctest --test-dir build --output-on-failure -j "$(nproc)" -L unit
stage "accuracy tests" "${build_priority[@]}" env TMPDIR="$(mktemp -d -p "$test_tmp")" \
    ctest --test-dir build --output-on-failure -j "$(nproc)" -R "$accuracy_tests"
# The Debian package of this build, installed into a scratch root and run from there.
stage "package test" "${build_priority[@]}" env TMPDIR="$(mktemp -d -p "$test_tmp")" \
    ctest --test-dir build --output-on-failure -L package
# The sanitizer tests are done by now; kstx-plot's tests (on files the optimised kstx writes
# against kstx-sim, checked against the truth) mostly wait for the emulator and take the
# background beside the ThreadSanitizer build.
build_priority=(nice -n 0)
background_stage_end
background_stage "python analysis tests" env KSTX_BUILD_DIR="$PWD/build" \
    TMPDIR="$(mktemp -d -p "$test_tmp")" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    tests/python
build_priority=(nice -n 19)

# The acquisition chain's threads: under ThreadSanitizer the build holds only the tests of the
# threaded code (the reader, the decoder, the run, the stop signals, the emulated stream) and
# acquire / raw_acquire end to end, with kstx and kstx-sim both instrumented. The virtual USB bus
# stays out: GLib and umockdev synchronise with futex calls ThreadSanitizer cannot see, so it
# reports their hand-offs.
stage "TSan build" configure_and_build build-tsan -DKSTX_WERROR=OFF -DKSTX_SANITIZE=thread \
    "${sanitizer_flags[@]}"
build_priority=(nice -n 0)
background_stage_end
stage "TSan acquisition tests" env TSAN_OPTIONS=halt_on_error=1 TMPDIR="$(mktemp -d -p "$test_tmp")" \
    ctest --test-dir build-tsan --output-on-failure -j "$(nproc)"
# Every fuzz target on top of its seed corpus for a bounded time, two at a time.
stage "fuzz smoke" env TMPDIR="$(mktemp -d -p "$test_tmp")" fuzz/run.sh build-asan 30
