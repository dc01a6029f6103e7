# The GStreamer recorder's CPU time per block through the library, with both
# reference services running, beside the same pipeline without the library.
if(RECINDEXER_HAVE_GSTREAMER AND TARGET recindexer-storaged AND TARGET recindexer-indexerd
   AND TARGET recindexer_testchildren)
  add_executable(bench_gstrecorder bench_gstrecorder.cpp ${PROJECT_SOURCE_DIR}/examples/gst-recorder-pipeline.c)
  target_include_directories(bench_gstrecorder PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  target_link_libraries(bench_gstrecorder PRIVATE recindexer recindexer_testchildren PkgConfig::GST
    benchmark::benchmark recindexer_options)
  target_compile_definitions(bench_gstrecorder PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>" RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>"
    RECTEST_DBUS_CONFIG="${PROJECT_SOURCE_DIR}/tools/private-bus.conf")
endif()
