#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows builds (the i686
# product checked to link, the x86_64 build run under wine64 by the end-to-end
# tests) and a short run of every fuzzer. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

step() { printf '\n=== %s\n' "$*"; }

step "Windows builds (mingw-w64): build/win32 (product), build/win64 (tested under wine64)"
for arch in i686:win32 x86_64:win64; do
  cmake -S . -B "build/${arch#*:}" -G Ninja -DKVR_WERROR=ON -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-${arch%:*}.cmake"
  cmake --build "build/${arch#*:}"
done

step "Native build and tests: build/native"
cmake -S . -B build/native -G Ninja -DKVR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DKVR_WIN64_BUILD_DIR="$root/build/win64" -DKVR_WIN32_BUILD_DIR="$root/build/win32"
cmake --build build/native
ctest --test-dir build/native --output-on-failure -j2

step "Sanitizer build and tests: build/asan"
cmake -S . -B build/asan -G Ninja -DKVR_WERROR=ON -DKVR_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure -j2 -LE wine

step "Fuzzers, a short run each: build/fuzz"
bash fuzz/run.sh 45
