#!/bin/sh
# Installs the build into OUT/prefix and builds the example programs against
# the installed copy with pkg-config alone, as a user of the package would.
set -eu
cmake=$1 build=$2 examples=$3 cc=$4 out=$5
# DESTDIR: the system directories (bus policies, units) stay out of the real root.
DESTDIR="$out/root" "$cmake" --install "$build" --prefix "$out/prefix" >"$out/install.log"
pcdir=$(dirname "$(find "$out/root" -name recindexer.pc | head -n 1)")
libdir=$(dirname "$(find "$out/root" -name 'librecindexer.so*' | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs recindexer)
for p in recorder player; do
  # shellcheck disable=SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$out/$p" "$examples/$p.c" $flags -Wl,-rpath,"$libdir"
done
# The GStreamer recorder, when GStreamer's development files are installed.
if pkg-config --exists gstreamer-1.0; then
  gflags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs recindexer gstreamer-1.0)
  # shellcheck disable=SC2086
  "$cc" -std=c11 -Wall -Wextra -Werror -o "$out/gst-recorder" "$examples/gst-recorder.c" \
    "$examples/gst-recorder-pipeline.c" $gflags -Wl,-rpath,"$libdir"
fi
echo "built recorder and player against $out/prefix"
