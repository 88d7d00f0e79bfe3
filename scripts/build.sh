#!/usr/bin/env bash
# Installs what the build needs and builds the three trees:
#   build/win32   the product, Setup.exe for i686 Windows (mingw-w64)
#   build/win64   the same sources for x86_64 Windows, run under wine64 by the tests
#   build/native  kvr, the POSIX launcher, the tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

for arch in i686:win32 x86_64:win64; do
  cmake -S . -B "build/${arch#*:}" -G Ninja -DKVR_WERROR=ON -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-${arch%:*}.cmake"
  cmake --build "build/${arch#*:}"
done

cmake -S . -B build/native -G Ninja -DKVR_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DKVR_WIN64_BUILD_DIR="$root/build/win64" -DKVR_WIN32_BUILD_DIR="$root/build/win32"
cmake --build build/native
