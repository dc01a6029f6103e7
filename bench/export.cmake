# Clip export: the export command's engine writing a recording's blocks of
# real video into one file, beside a bare gst-launch-1.0 concatenation remux
# of the same fragments.
if(RECINDEXER_TOOL_GSTREAMER AND TARGET recindexer-storaged
   AND TARGET recindexer-indexerd AND TARGET recindexer_testchildren)
  # The export command's engine and the tool's helpers, built in.
  add_executable(bench_export bench_export.cpp ${PROJECT_SOURCE_DIR}/tests/support/gst_fragments.cpp
    ${PROJECT_SOURCE_DIR}/tools/clip.cpp ${PROJECT_SOURCE_DIR}/tools/util.cpp ${PROJECT_SOURCE_DIR}/tools/disk.cpp)
  target_include_directories(bench_export PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  target_link_libraries(bench_export PRIVATE recindexer recindexer_testchildren PkgConfig::GST
    PkgConfig::RECINDEXER_GSTAPP benchmark::benchmark recindexer_options)
  target_compile_definitions(bench_export PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>" RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>"
    RECINDEXER_TOOL_GSTREAMER=1)
  add_dependencies(bench_export recindexer-storaged recindexer-indexerd)
endif()
