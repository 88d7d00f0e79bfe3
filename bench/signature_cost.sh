#!/usr/bin/env bash
# What the launcher's check of a signed file costs: a launcher file of
# SIZE MiB (a small first block with the engine, then a data block of random
# bytes) run under wine64 unsigned and signed, in paired rounds. Windows
# computes the file's digest over every byte, so the check grows with the
# file; sha256sum of the same file is printed as a yardstick for the digest.
# The engine exits at once, so a run is the launcher's own time.
#
# Needs: build/win64 (Setup.exe, the fake engine), build/native (kvr),
# wine64, osslsigncode and openssl.
# Usage: bench/signature_cost.sh [SIZE_MIB...]   (default: 100 1024; ROUNDS=3)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
image=$root/build/win64/launcher/Setup.exe
engine=$root/build/win64/tests/fake_engine/fake_engine.exe
kvr=$root/build/native/tools/kvr/kvr
wine=${KVR_WINE64:-/usr/lib/wine/wine64}
for f in "$image" "$engine" "$kvr" "$wine"; do [[ -x $f ]] || { echo "missing $f: build first" >&2; exit 1; }; done
sizes=("$@")
((${#sizes[@]})) || sizes=(100 1024)
rounds=${ROUNDS:-3}

work=$(mktemp -d "${TMPDIR:-/tmp}/kvr-signature-bench.XXXXXX")
export WINEPREFIX=$root/build/bench-wineprefix WINEDEBUG=-all
trap 'rm -rf "$work"; WINEPREFIX=$WINEPREFIX "$(dirname "$wine")/wineserver64" -k 2>/dev/null || true' EXIT
unset DISPLAY WAYLAND_DISPLAY

# A throwaway code-signing authority.
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Bench CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Bench Publisher" >/dev/null 2>&1
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 \
    -extfile signer.ext >/dev/null 2>&1
)
"$wine" cmd /c exit >/dev/null 2>&1 || true  # boots the prefix once

# Seconds of wall time of one launcher run.
run() {
  local start end
  start=$(date +%s.%N)
  KVR_FAKE_ENGINE_EXIT=0 "$wine" "$1" >/dev/null 2>&1 || { echo "the launcher $1 failed" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

"$kvr" create -q -m store "$work/first.spis" "$engine=Installer\\KavraInstall.exe"
printf '%8s %12s %12s %12s %12s\n' "MiB" "unsigned s" "signed s" "check s" "sha256sum s"
for size in "${sizes[@]}"; do
  head -c "$((size << 20))" /dev/urandom >"$work/data.bin"
  "$kvr" create -q -m store "$work/second.spis" "$work/data.bin=Data\\data.bin"
  rm "$work/data.bin"
  "$kvr" build -q --image "$image" -o "$work/unsigned.exe" "$work/first.spis" "$work/second.spis"
  rm "$work/second.spis"
  osslsigncode sign -certs "$work/signer.pem" -key "$work/signer.key" -n "Bench" \
    -in "$work/unsigned.exe" -out "$work/signed.exe" >/dev/null
  unsigned=() signed=()
  for ((i = 0; i < rounds; ++i)); do
    unsigned+=("$(run "$work/unsigned.exe")")
    signed+=("$(run "$work/signed.exe")")
    rm -f "$WINEPREFIX"/drive_c/users/*/Temp/KVR*.tmp
  done
  start=$(date +%s.%N)
  sha256sum "$work/signed.exe" >/dev/null
  digest=$(echo "$(date +%s.%N) - $start" | bc)
  median() { printf '%s\n' "$@" | sort -n | sed -n "$(((${#@} + 1) / 2))p"; }
  u=$(median "${unsigned[@]}")
  s=$(median "${signed[@]}")
  printf '%8d %12.2f %12.2f %12.2f %12.2f\n' "$size" "$u" "$s" "$(echo "$s - $u" | bc)" "$digest"
  rm -f "$work/unsigned.exe" "$work/signed.exe"
done
