#!/usr/bin/env bash
# Installs the Debian packages the build, the emulator and the tests need (idempotent).
set -euo pipefail
packages=(
    cmake g++ make ninja-build pkg-config
    libboost-program-options-dev
    libeasyloggingpp-dev
    libftdi1-dev libusb-1.0-0-dev
    googletest libgtest-dev libgmock-dev
    libbenchmark-dev
    umockdev libumockdev-dev
    usbutils python3-ftdi1
    python3-numpy python3-scipy python3-matplotlib python3-pytest
    time
    # The sanitizer build and the fuzz targets: clang with its sanitizer and libFuzzer runtimes.
    clang libclang-rt-14-dev
    # cpack -G DEB names the library packages with dpkg-shlibdeps, which needs file; the package
    # test also tries the completion under bash-completion.
    dpkg-dev file bash-completion
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
