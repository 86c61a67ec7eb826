#!/usr/bin/env bash
# Builds tolveav on a Debian machine, installing what is missing first.
#
#   ./build.sh demo   build both libraries and run the demo through the test host
#   ./build.sh test   build both libraries and run every test, then the sanitizer
#                     builds' tests and the fuzz targets (FUZZ_SECONDS each, 25)
#   ./build.sh build  only build
#
# Builds go to build/native (libtolveav.so, Linux) and build/win32
# (tolveav.dll, 32-bit Windows, run under Wine); the tests' extra builds to
# build/asan, build/tsan and build/fuzz.
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages the builds and tests need; wine32 comes from the i386 architecture.
PACKAGES=(cmake ninja-build g++ googletest libgtest-dev binutils
          g++-mingw-w64-i686 wine wine32:i386 clamav-daemon clamdscan
          clang libclang-rt-14-dev)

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
    # The benchmark prints figures and never judges them; it fails only when
    # a figure could not be measured at all.
    echo "== benchmark, quick"
    build/native/bench/tolveav_bench --quick || status=1
    return $status
}

# The sanitizer and fuzzing stages, each in a build folder of its own that
# later runs reuse, building only what the stage runs (a failed build ends
# the stages: errexit does not hold inside them). AddressSanitizer and
# UndefinedBehaviorSanitizer use clang (its shared runtime, as the fuzz build
# uses clang anyway); ThreadSanitizer uses g++, whose runtime is a shared
# library that the plug-in can link against (clang 14's shared TSan runtime
# does not start).
sanitizer_tests() {
    local status=0 start
    start=$SECONDS
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every native test (build/asan)"
    cmake -S . -B build/asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTOLVEAV_SANITIZE=address,undefined >/dev/null
    cmake --build build/asan --target unit_tests host_tests tolveav standin_service standin_updater testhost ||
        return 1
    # Beyond the defaults: use of stack memory after its function returned,
    # and globals used before their initialisation.
    ASAN_OPTIONS="detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}" \
    UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
        ctest --test-dir build/asan --output-on-failure || status=1
    echo "== build/asan took $((SECONDS - start)) s"

    start=$SECONDS
    echo "== ThreadSanitizer: the concurrency test (build/tsan)"
    cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=g++ -DTOLVEAV_SANITIZE=thread >/dev/null
    cmake --build build/tsan --target host_tests tolveav standin_service standin_updater || return 1
    TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}" build/tsan/tests/host_tests \
        --library="$PWD/build/tsan/plugin/libtolveav.so" --standin-dir="$PWD/build/tsan/standin" \
        --gtest_filter='Concurrency.*' || status=1
    echo "== build/tsan took $((SECONDS - start)) s"

    start=$SECONDS
    echo "== fuzzing with libFuzzer, ASan and UBSan (build/fuzz)"
    cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DTOLVEAV_FUZZ=ON >/dev/null
    cmake --build build/fuzz --target fuzzers || return 1
    fuzz/run-fuzzers build/fuzz "${FUZZ_SECONDS:-25}" || status=1
    echo "== build/fuzz took $((SECONDS - start)) s"
    return $status
}

demo() {
    local work=$PWD/build/demo
    rm -rf "$work"
    mkdir -p "$work/base" "$work/items"
    . tests/e2e/clamd.sh
    printf 'Hello, this is a clean message.\n' >"$work/items/clean.txt"
    eicar_test_file "$work/items/eicar.com"

    # The local AV service: Debian's clamd with the project's test database,
    # or the project's stand-in where clamd is missing.
    local port service_pid
    if command -v clamd >/dev/null && start_clamd "$work/clamd"; then
        echo "== AV service: clamd on 127.0.0.1:$CLAMD_PORT"
        port=$CLAMD_PORT
    else
        build/native/standin/tolveav.exe port=0 portfile="$work/port" &
        service_pid=$!
        for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
        port=$(cat "$work/port")
        echo "== AV service: the stand-in tolveav.exe on 127.0.0.1:$port"
    fi
    printf '[tolveav]\nservers=127.0.0.1:%s\ndetectserver=0\nautostart=0\n' "$port" >"$work/base/tolveav.ini"
    : >"$work/base/tolveav.log"

    echo "== the native library, loaded by the test host"
    build/native/tools/testhost build/native/plugin/libtolveav.so "$work/base" \
        init scan "$work/items/clean.txt" scan "$work/items/eicar.com" version close

    echo "== tolveav.dll under Wine, loaded by the Windows test host"
    local prefix=$PWD/build/win32/wineprefix
    tests/wine/prepare-prefix "$prefix"
    tests/wine/wine-run "$prefix" build/win32/tools/testhost.exe \
        "Z:$PWD/build/win32/plugin/tolveav.dll" "Z:$work/base" \
        init scan "Z:$work/items/clean.txt" scan "Z:$work/items/eicar.com" version close
    tests/wine/stop-prefix "$prefix"

    stop_clamd
    [ -n "${service_pid:-}" ] && kill "$service_pid"
    echo "== the plug-in's log ($work/base/tolveav.log)"
    cat "$work/base/tolveav.log"
}

case "${1:-}" in
    demo) install_missing; build; demo ;;
    test) install_missing; build; status=0; run_tests || status=1; sanitizer_tests || status=1; exit $status ;;
    build) install_missing; build ;;
    *) sed -n '2,11p' "$0"; exit 2 ;;
esac
