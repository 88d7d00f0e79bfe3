#!/usr/bin/env bash
# Checks the manual page of kvr: groff formats it without a warning, and it
# names every command that `kvr --help` lists and every option that
# `kvr --help` and `kvr COMMAND --help` show.
# Usage: scripts/check-man-page.sh KVR PAGE
set -euo pipefail

kvr=${1:?usage: $0 KVR PAGE}
page=${2:?usage: $0 KVR PAGE}
missing=0

warnings=$(groff -man -ww -z "$page" 2>&1)
if [[ -n $warnings ]]; then
  echo "FAIL: groff warns about $page:"
  echo "$warnings"
  missing=1
fi

# The page's words with the groff escapes of - and \ undone.
text=$(sed -e 's/\\-/-/g' -e 's/\\e/\\/g' "$page")

# section HELP TITLE: the names in section TITLE of HELP, the first word of
# its lines that are indented by two spaces (not the continued descriptions).
section() {
  awk -v title="$2:" '$0 == title { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [^ ]/ { print $1 }' <<<"$1"
}

help=$("$kvr" --help)
commands=$(section "$help" Subcommands)
[[ -n $commands ]] || { echo "FAIL: kvr --help lists no commands"; exit 1; }
for command in "" $commands; do
  if [[ -n $command ]]; then
    grep -qx "\.B $command" <<<"$text" || { echo "FAIL: the page has no command $command"; missing=1; }
    help=$("$kvr" "$command" --help)
  fi
  for option in $(section "$help" Options | tr ',' ' '); do
    grep -qE -- "(^|[^-[:alnum:]])$option([^-[:alnum:]]|\$)" <<<"$text" ||
      { echo "FAIL: the page does not name ${command:-kvr}'s option $option"; missing=1; }
  done
done
exit $missing
