# The demo's recorder: blocks per second through the library with both
# reference services running, beside the same file writes and event sends
# made directly.
if(TARGET recindexer-storaged AND TARGET recindexer-indexerd AND TARGET recindexer_testchildren)
  add_executable(bench_recorder bench_recorder.cpp)
  target_link_libraries(bench_recorder PRIVATE recindexer recindexer_testchildren evsvc benchmark::benchmark
    recindexer_options)
  target_compile_definitions(bench_recorder PRIVATE
    RECTEST_STORAGED="$<TARGET_FILE:recindexer-storaged>" RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>"
    RECTEST_DBUS_CONFIG="${PROJECT_SOURCE_DIR}/tools/private-bus.conf")
endif()
