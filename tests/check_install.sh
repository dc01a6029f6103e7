#!/bin/sh
# Installs the build into a scratch prefix and builds a C client against the
# installed copy with pkg-config alone.
set -eu
cmake=$1 build=$2 client=$3 cc=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# DESTDIR: the system directories (bus policies, units) stay out of the real root.
DESTDIR="$tmp/root" "$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
pcdir=$(dirname "$(find "$tmp/root" -name recindexer.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs recindexer)
# shellcheck disable=SC2086
"$cc" -std=c11 -o "$tmp/client" "$client" $flags
libdir=$(dirname "$(find "$tmp/root" -name 'librecindexer.so*' | head -n 1)")
LD_LIBRARY_PATH="$libdir" "$tmp/client"
test -f "$(dirname "$pcdir")/cmake/recindexer/recindexerConfig.cmake"
echo "installed copy builds and runs a C client"
