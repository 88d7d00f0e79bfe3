#!/usr/bin/env bash
# Checks a built launcher image: it holds the payload marker text exactly once,
# unpatched ("X" behind it), and, given an objdump for its target, that it is
# a windowless (GUI subsystem) program importing system DLLs only.
# Usage: scripts/check-setup-image.sh IMAGE [OBJDUMP]
# Exit 0 when the image passes, 1 when it fails, 77 when IMAGE does not exist.
set -euo pipefail

image=${1:?usage: $0 IMAGE [OBJDUMP]}
objdump=${2:-}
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
fi
echo "ok: $image, $(stat -c %s "$image") bytes"
