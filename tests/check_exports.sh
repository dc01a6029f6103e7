#!/bin/sh
# Compares the names that the shared library exports with its version script:
# nothing may leak (C++ runtime, internal helpers) and nothing may be missing.
set -eu
nm=$1 lib=$2 map=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$nm" -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u >"$tmp/exported"
sed -e 's,/\*.*\*/,,g' "$map" | awk '
  /global:/ { on = 1; next }
  /local:/ { on = 0 }
  on { gsub(/[ \t;]/, ""); if ($0 != "") print }' | sort -u >"$tmp/listed"

status=0
if ! diff -u "$tmp/listed" "$tmp/exported" >"$tmp/diff"; then
  echo "exported names differ from $map (- listed only, + exported only):"
  cat "$tmp/diff"
  status=1
fi
[ -s "$tmp/listed" ] || { echo "no names found in $map"; status=1; }
[ $status = 0 ] && echo "exports match: $(wc -l <"$tmp/exported") names"
exit $status
