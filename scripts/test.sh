#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in a normal build and once more
# under AddressSanitizer + UndefinedBehaviorSanitizer; the acquisition tests also under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

run_suite() {
    local dir=$1
    shift
    cmake -S . -B "$dir" "$@"
    cmake --build "$dir" -j "$(nproc)"
    ctest --test-dir "$dir" --output-on-failure -j 2
}

run_suite build -DKSTX_WERROR=ON
# Warnings stay warnings here: the sanitizers' instrumentation makes g++ 12 report
# maybe-uninitialized inside the standard library. The virtual USB bus tests run kstx with
# umockdev's library preloaded, ahead of the sanitizer runtime: ASan must accept that order.
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite build-asan -DKSTX_WERROR=OFF -DKSTX_SANITIZE=address,undefined -DKSTX_BENCH=OFF
# The acquisition chain's threads under ThreadSanitizer: its unit tests, which drive every
# thread of the reader, the decoder and the emulated stream, and acquire / raw_acquire end to
# end, with kstx and kstx-sim both instrumented. The virtual USB bus stays out: GLib and umockdev
# synchronise with futex calls ThreadSanitizer cannot see, so it reports their hand-offs.
cmake -S . -B build-tsan -DKSTX_WERROR=OFF -DKSTX_SANITIZE=thread -DKSTX_BENCH=OFF
cmake --build build-tsan -j "$(nproc)" --target unit_tests integration_tests kstx kstx-sim
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j 2 \
    -R '^(MultiReaderTest|EventDecoderTest|SinkTest|SimDaqStream|AcquireTest|RawAcquireTest)\.'
