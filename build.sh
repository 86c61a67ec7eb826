#!/usr/bin/env bash
# Builds tolveav on a Debian machine, installing what is missing first.
#
#   ./build.sh demo   build both libraries and run the demo through the test host
#   ./build.sh test   build both libraries and run every test
#   ./build.sh build  only build
#
# Builds go to build/native (libtolveav.so, Linux) and build/win32
# (tolveav.dll, 32-bit Windows, run under Wine).
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the builds and tests need; wine32 comes from the i386 architecture.
PACKAGES=(cmake ninja-build g++ googletest libgtest-dev binutils
          g++-mingw-w64-i686 wine wine32:i386)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
    local missing=()
    for package in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
    echo "== building build/native (libtolveav.so)"
    cmake -S . -B build/native -G Ninja >/dev/null
    cmake --build build/native
    echo "== building build/win32 (tolveav.dll)"
    cmake --no-warn-unused-cli -S . -B build/win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake >/dev/null
    cmake --build build/win32
}

run_tests() {
    local status=0
    echo "== native tests"
    ctest --test-dir build/native --output-on-failure || status=1
    echo "== Windows tests under Wine"
    ctest --test-dir build/win32 --output-on-failure || status=1
    return $status
}

demo() {
    local base=build/demo/base
    rm -rf build/demo
    mkdir -p "$base"
    printf '[tolveav]\nservers=127.0.0.1:3313\n' >"$base/tolveav.ini"
    : >"$base/tolveav.log"

    echo "== the native library, loaded by the test host"
    build/native/tools/testhost build/native/plugin/libtolveav.so "$PWD/$base" \
        init errortext 1001 errortext 1003 fatal 1001 version close

    echo "== tolveav.dll under Wine, loaded by the Windows test host"
    local prefix=$PWD/build/win32/wineprefix
    tests/wine/prepare-prefix "$prefix"
    tests/wine/wine-run "$prefix" build/win32/tools/testhost.exe \
        "Z:$PWD/build/win32/plugin/tolveav.dll" "Z:$PWD/$base" \
        init 2 errortext 1002 version 24 close
    tests/wine/stop-prefix "$prefix"

    echo "== the log both wrote ($base/tolveav.log)"
    cat "$base/tolveav.log"
}

case "${1:-}" in
    demo) install_missing; build; demo ;;
    test) install_missing; build; run_tests ;;
    build) install_missing; build ;;
    *) sed -n '2,10p' "$0"; exit 2 ;;
esac
