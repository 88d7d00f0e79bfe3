#!/usr/bin/env bash
# Checks a built launcher image: it holds the payload marker text exactly once,
# unpatched ("X" behind it), and, given an objdump for its target, that it is
# a windowless (GUI subsystem) program importing system DLLs only, with the
# application manifest it needs (scripts/check-manifest.py). Given a size, the
# image must not be larger.
# Usage: scripts/check-setup-image.sh IMAGE [OBJDUMP [MAX_BYTES]]
# Exit 0 when the image passes, 1 when it fails, 77 when IMAGE does not exist.
set -euo pipefail

image=${1:?usage: $0 IMAGE [OBJDUMP [MAX_BYTES]]}
objdump=${2:-}
max_bytes=${3:-}
if [[ ! -f $image ]]; then
  echo "skipped: no image at $image"
  exit 77
fi

fail() { echo "FAIL: $image: $*"; exit 1; }

count=$(LC_ALL=C grep -a -o 'KVR_SIZE' "$image" | wc -l)
[[ $count -eq 1 ]] || fail "the marker text occurs $count times"
unpatched=$(LC_ALL=C grep -a -o 'KVR_SIZEX' "$image" | wc -l)
[[ $unpatched -eq 1 ]] || fail "the marker is not the unpatched placeholder"

if [[ -n $objdump ]]; then
  headers=$("$objdump" -p "$image")
  grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$headers" || fail "not a GUI subsystem program"
  while read -r dll; do
    case ${dll,,} in
      kernel32.dll | user32.dll | shell32.dll | advapi32.dll | msvcrt.dll) ;;
      *) fail "imports $dll" ;;
    esac
  done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  echo "imports: $(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr '\n' ' ')"
  if ! manifest=$(python3 "$(dirname "$0")/check-manifest.py" "$image"); then
    echo "$manifest"
    exit 1
  fi
  echo "manifest: requireAdministrator, Windows Vista to 11"
fi

size=$(stat -c %s "$image")
if [[ -n $max_bytes ]] && ((size > max_bytes)); then
  fail "$size bytes, over the limit of $max_bytes"
fi
echo "ok: $image, $size bytes${max_bytes:+ (limit $max_bytes)}"
