# The indexer database service: ingest beside a bare consumer of the same
# events, a 2-hour page of a 10 000-block recording through the library
# beside the bare round trip of the same reply, and the rebuild of a
# 10 000-block storage from its metafiles beside reading those files.
if(TARGET recindexer-indexerd)
  add_executable(bench_indexerd bench_indexerd.cpp ${PROJECT_SOURCE_DIR}/tests/support/indexerd_daemon.cpp)
  target_link_libraries(bench_indexerd PRIVATE recindexer_internal recindexer_testindexer recindexer_indexerd_core
    benchmark::benchmark recindexer_options)
  target_compile_definitions(bench_indexerd PRIVATE RECTEST_INDEXERD="$<TARGET_FILE:recindexer-indexerd>")
  add_executable(bench_indexerd_consumer bench_indexerd_consumer.cpp)
  target_link_libraries(bench_indexerd_consumer PRIVATE evsvc recindexer_options)
  add_dependencies(bench_indexerd recindexer-indexerd bench_indexerd_consumer)
  target_compile_definitions(bench_indexerd PRIVATE
    RECBENCH_CONSUMER="$<TARGET_FILE:bench_indexerd_consumer>")
endif()
