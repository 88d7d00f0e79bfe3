#!/usr/bin/env bash
# Builds everything and runs every test: the native suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows builds (the i686
# product run under wine32 through qemu-i386, the x86_64 build under wine64, by
# the end-to-end tests) and a short run of every fuzzer. Installs what it needs
# first.
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n=== %s\n' "$*"; }

step "Build: build/win32, build/win64, build/win64-tools, build/native, the Windows package"
bash scripts/build.sh

step "Tests: build/native (with the end-to-end tests under wine64 and wine32)"
ctest --preset native

step "Sanitizer build and tests: build/asan"
# The tests under wine (labels wine and wine32) run the Windows builds, which
# this configuration is not given: its test preset leaves them out.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

step "Fuzzers, a short run each: build/fuzz"
bash fuzz/run.sh 45
