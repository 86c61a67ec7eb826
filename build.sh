#!/usr/bin/env bash
# Builds tolveav on a Debian machine, installing what is missing first.
#
#   ./build.sh demo   build, then run the demo through the test host
#   ./build.sh test   build, then run every test, the quick benchmark, the
#                     sanitizer builds' tests and the fuzz targets
#                     (FUZZ_SECONDS each, 25)
#   ./build.sh build  only build
#
# Builds go to build/native (libtolveav.so, Linux) and build/win32
# (tolveav.dll, the product: 32-bit Windows); the tests' extra builds to
# build/asan, build/tsan and build/fuzz, and on the win64 path to build/win64.
#
# The Windows tests and the demo's Windows step run under Wine, on one of two
# paths. win32: the product under Wine's 32-bit loader. win64: on machines
# whose kernel runs no 32-bit x86 program, the same sources built as a 64-bit
# PE (build/win64) under Wine's 64-bit loader; the product is then built and
# its export table checked, but not run. A probe picks the path;
# TOLVEAV_WINE=win32 or TOLVEAV_WINE=win64 forces one.
set -euo pipefail
cd "$(dirname "$0")"

# Debian packages of both paths, then of each.
PACKAGES=(cmake ninja-build g++ googletest libgtest-dev binutils util-linux iproute2
          g++-mingw-w64-i686 clamav-daemon clamdscan clang libclang-rt-14-dev)
WIN32_PACKAGES=(wine32:i386)
WIN64_PACKAGES=(g++-mingw-w64-x86-64-posix wine64)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Runs a 96-byte static i386 Linux program that does nothing but exit with
# status 42. Sets PROBE_SAYS to what happened.
runs_32bit_programs() {
    local probe=build/probe-i386 output status=0
    mkdir -p build
    {
        # ELF header: 32-bit, little-endian, executable, i386, entry 0x08048054,
        # one program header at 52.
        printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00'
        printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00'
        printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'
        # Program header: load the 96 bytes at 0x08048000, readable and executable.
        printf '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08'
        printf '\x60\x00\x00\x00\x60\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00'
        # mov eax, 1 (exit); mov ebx, 42; int 0x80
        printf '\xb8\x01\x00\x00\x00\xbb\x2a\x00\x00\x00\xcd\x80'
    } >"$probe"
    chmod +x "$probe"
    output=$("$probe" 2>&1) || status=$?
    if [ "$status" -eq 42 ]; then
        PROBE_SAYS="a static i386 program ran"
        return 0
    fi
    PROBE_SAYS="a static i386 program failed: ${output##*: } (status $status)"
    return 1
}

# Sets WINE_WIDTH to win32 or win64, and says which path and why.
choose_wine_path() {
    case "${TOLVEAV_WINE:-}" in
        "")
            if runs_32bit_programs; then
                WINE_WIDTH=win32
                echo "== Windows tests: win32 path, the product under 32-bit Wine ($PROBE_SAYS)"
            else
                WINE_WIDTH=win64
                echo "== Windows tests: win64 path, a 64-bit test build under 64-bit Wine ($PROBE_SAYS)"
            fi ;;
        win32)
            if ! runs_32bit_programs; then
                echo "TOLVEAV_WINE=win32, but this machine runs no 32-bit x86 program ($PROBE_SAYS)," >&2
                echo "so Wine's 32-bit loader cannot run here: leave TOLVEAV_WINE unset or set it to win64" >&2
                exit 1
            fi
            WINE_WIDTH=win32
            echo "== Windows tests: win32 path, the product under 32-bit Wine (TOLVEAV_WINE=win32)" ;;
        win64)
            WINE_WIDTH=win64
            echo "== Windows tests: win64 path, a 64-bit test build under 64-bit Wine (TOLVEAV_WINE=win64)" ;;
        *)
            echo "TOLVEAV_WINE must be win32, win64 or unset, not '$TOLVEAV_WINE'" >&2
            exit 2 ;;
    esac
}

install_missing() {
    local wanted=("${PACKAGES[@]}") missing=()
    if [ "$WINE_WIDTH" = win32 ]; then wanted+=("${WIN32_PACKAGES[@]}"); else wanted+=("${WIN64_PACKAGES[@]}"); fi
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing: ${missing[*]}"
    if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
        as_root dpkg --add-architecture i386
    fi
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures (quietly) and builds one tree: configure_and_build DIR [CMAKE ARGS...]
configure_and_build() {
    local dir=$1
    shift
    cmake --no-warn-unused-cli -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir"
}

build() {
    echo "== building build/native (libtolveav.so)"
    configure_and_build build/native
    echo "== building build/win32 (tolveav.dll, 32-bit Windows: the product)"
    configure_and_build build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
    if [ "$WINE_WIDTH" = win64 ]; then
        echo "== building build/win64 (64-bit Windows, for the Windows tests only)"
        configure_and_build build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
    fi
}

# Every stage that runs tests, services or the bench does so through
# tests/isolate: in process and network namespaces of its own it sees, starts
# and stops only its own tolveav.exe processes, and its ports collide with no
# other run's.
run_tests() {
    local status=0
    echo "== native tests"
    tests/isolate ctest --test-dir build/native --output-on-failure || status=1
    if [ "$WINE_WIDTH" = win32 ]; then
        echo "== Windows tests under 32-bit Wine: tolveav.dll"
        tests/isolate ctest --test-dir build/win32 --output-on-failure || status=1
    else
        echo "== tolveav.dll, checked from its file"
        ctest --test-dir build/win32 --output-on-failure -L static || status=1
        echo "== Windows tests under 64-bit Wine: the 64-bit test build"
        tests/isolate ctest --test-dir build/win64 --output-on-failure || status=1
    fi
    # The benchmark prints figures and never judges them; it fails only when
    # a figure could not be measured at all.
    echo "== benchmark, quick"
    tests/isolate build/native/bench/tolveav_bench --quick || status=1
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
        tests/isolate ctest --test-dir build/asan --output-on-failure || status=1
    echo "== build/asan took $((SECONDS - start)) s"

    start=$SECONDS
    echo "== ThreadSanitizer: the concurrency test (build/tsan)"
    cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=g++ -DTOLVEAV_SANITIZE=thread >/dev/null
    cmake --build build/tsan --target host_tests tolveav standin_service standin_updater || return 1
    TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+ $TSAN_OPTIONS}" tests/isolate build/tsan/tests/host_tests \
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

    local windows=build/$WINE_WIDTH
    if [ "$WINE_WIDTH" = win32 ]; then
        echo "== tolveav.dll under 32-bit Wine, loaded by the Windows test host"
    else
        echo "== the 64-bit test build of tolveav.dll under 64-bit Wine, loaded by the Windows test host"
    fi
    local prefix=$PWD/$windows/wineprefix
    tests/wine/prepare-prefix "$WINE_WIDTH" "$prefix"
    tests/wine/wine-run "$WINE_WIDTH" "$prefix" "$windows/tools/testhost.exe" \
        "Z:$PWD/$windows/plugin/tolveav.dll" "Z:$work/base" \
        init scan "Z:$work/items/clean.txt" scan "Z:$work/items/eicar.com" version close
    tests/wine/stop-prefix "$WINE_WIDTH" "$prefix"

    stop_clamd
    [ -n "${service_pid:-}" ] && kill "$service_pid"
    echo "== the plug-in's log ($work/base/tolveav.log)"
    cat "$work/base/tolveav.log"
}

case "${1:-}" in
    demo) choose_wine_path; install_missing; build; demo ;;
    test)
        choose_wine_path; install_missing; build
        status=0
        run_tests || status=1
        sanitizer_tests || status=1
        exit $status ;;
    build) choose_wine_path; install_missing; build ;;
    *) sed -n '2,19p' "$0"; exit 2 ;;
esac
