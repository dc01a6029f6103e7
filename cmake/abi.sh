#!/bin/sh
# The library's ABI against its committed baseline, with libabigail: only the
# public surface counts (declarations and types of include/*.h).
#
#   cmake/abi.sh dump  LIBRARY OUT      HEADERS_DIR...  writes the ABI of LIBRARY
#   cmake/abi.sh check LIBRARY BASELINE HEADERS_DIR...  fails on a change
#
# HEADERS_DIR: include/ first, then GLib's (its typedefs are part of the
# interface; types defined only in the library's sources are not).
#
# check fails when a function or variable of the baseline is gone or its
# type, or a public type, changed; new functions are allowed (regenerate the
# baseline with the abi_baseline target to record them).
set -eu
mode=$1 lib=$2 file=$3
shift 3
headers=$1
dump_dirs= check_dirs=
for dir in "$@"; do
  dump_dirs="$dump_dirs --headers-dir $dir"
  check_dirs="$check_dirs --headers-dir2 $dir"
done

case $mode in
  dump)
    tmp=$file.tmp
    # Short locations and hashed type identifiers: the same sources give the
    # same file on any machine and in any build folder.
    # shellcheck disable=SC2086
    abidw $dump_dirs --drop-private-types --short-locs --no-comp-dir-path \
      --no-corpus-path --type-id-style hash --out-file "$tmp" "$lib"
    src=$(cd "$headers/.." && pwd)
    sed "s|path='$src/|path='|" "$tmp" >"$file"
    rm -f "$tmp"
    ;;
  check)
    status=0
    # shellcheck disable=SC2086
    abidiff $check_dirs --drop-private-types --no-added-syms "$file" "$lib" || status=$?
    # abidiff's status is a bit set: 1 error, 2 usage, 4 ABI change,
    # 8 incompatible change.
    if [ $status -ne 0 ]; then
      if [ $((status & 3)) -ne 0 ]; then
        echo "abi: abidiff failed (status $status)" >&2
      elif [ $((status & 8)) -ne 0 ]; then
        echo "abi: INCOMPATIBLE change of $(basename "$lib") against $file" >&2
      else
        echo "abi: changed ABI of $(basename "$lib") against $file" >&2
      fi
      exit 1
    fi
    echo "abi: $(basename "$lib") matches $file"
    ;;
  *)
    echo "usage: abi.sh dump|check LIBRARY FILE HEADERS_DIR..." >&2
    exit 2
    ;;
esac
