#!/usr/bin/env bash
# Runs the site demo (scripts/site-demo BUILD_DIR ...) and checks that it
# succeeds and that its last line says the site index equals the union of
# the camera indexes. Exit status 77 (skipped) when the demo lacks a program.
set -u
expect="the site index equals the union of the camera indexes"
out=$("$@" 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" != 77 ] || exit 77
if [ "$status" != 0 ]; then
  echo "check_site_demo: the demo ended with status $status" >&2
  exit 1
fi
last=$(printf '%s\n' "$out" | tail -n 1)
if [ "$last" != "$expect" ]; then
  echo "check_site_demo: the demo's last line is \"$last\", not \"$expect\"" >&2
  exit 1
fi
